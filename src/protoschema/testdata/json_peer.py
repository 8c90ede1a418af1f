"""Independent peer for the JSON differential test: python3-protobuf's json_format.

argv[1] is a serialised FileDescriptorSet holding the schema files and all
they import. Each stdin line is "<full message name>\t<hex wire bytes>\t<our
JSON of that message>". For each line the peer prints one JSON object:
  "python": json_format's JSON of the message decoded from the wire bytes,
  "parsed": hex of the deterministic wire form of json_format's reading of
            our JSON (or null when it refuses it, with "error"),
  "same":   both JSON texts hold the same members and values (a float field
            compared at single precision, as it is stored).
"""
import json
import math
import struct
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory


def same(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    num = (int, float)
    if isinstance(a, num) and isinstance(b, num) and not isinstance(a, bool) and not isinstance(b, bool):
        if a == b:
            return True
        if math.isfinite(a) and math.isfinite(b) and abs(a) < 3.5e38 and abs(b) < 3.5e38:
            return struct.pack("<f", a) == struct.pack("<f", b)
        return False
    return type(a) is type(b) and a == b


def main():
    fds = descriptor_pb2.FileDescriptorSet()
    with open(sys.argv[1], "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    factory = message_factory.MessageFactory(pool)
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        name, wire, ours = line.split("\t", 2)
        out = {"python": None, "parsed": None, "same": False}
        try:
            cls = factory.GetPrototype(pool.FindMessageTypeByName(name))
            msg = cls()
            msg.ParseFromString(bytes.fromhex(wire))
            theirs = json_format.MessageToJson(msg, indent=None, descriptor_pool=pool)
            out["python"] = theirs
            out["same"] = same(json.loads(ours), json.loads(theirs))
            back = cls()
            json_format.Parse(ours, back, descriptor_pool=pool)
            out["parsed"] = back.SerializeToString(deterministic=True).hex()
        except Exception as e:  # noqa: BLE001 - reported to the test
            out["error"] = "%s: %s" % (type(e).__name__, e)
        print(json.dumps(out), flush=False)


if __name__ == "__main__":
    main()
