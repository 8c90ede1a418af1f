"""python3 json_format on the message of json_bench.cpp, timed like it.

argv: <generated python module dir> <the message's JSON, as json_bench wrote it>
Prints one line per direction: MB/s and milliseconds per call.
"""
import sys
import time

sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402
from protoschema.testing import forms_pb2  # noqa: E402

text = open(sys.argv[2]).read()
size = len(text.encode())
msg = json_format.Parse(text, forms_pb2.Record())


def timed(name, fn, out_size):
    fn()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        fn()
        n += 1
    per = (time.perf_counter() - start) / n
    print("python3 json_format %-6s %8.2f ms  %7.1f MB/s  (%d bytes, %d runs, %s protobuf)"
          % (name, per * 1e3, out_size / per / 1e6, out_size, n, api_implementation.Type()))


written = json_format.MessageToJson(msg, indent=None)
timed("write", lambda: json_format.MessageToJson(msg, indent=None), len(written.encode()))
timed("read", lambda: json_format.Parse(text, forms_pb2.Record()), size)
