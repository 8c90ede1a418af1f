"""Independent peer for the JSON tests: python3-protobuf's json_format.

argv: <generated module dir> <hex of a binary Record> <our JSON of it>
Prints {"python": <json_format's JSON of the record>,
        "parsed_equal": <json_format reads our JSON as the same record>}.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format  # noqa: E402
from protoschema.testing import forms_pb2  # noqa: E402

record = forms_pb2.Record.FromString(bytes.fromhex(sys.argv[2]))
parsed = json_format.Parse(sys.argv[3], forms_pb2.Record())
print(json.dumps({
    "python": json_format.MessageToJson(record, indent=None),
    "parsed_equal": parsed == record,
}))
