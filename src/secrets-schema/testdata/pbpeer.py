"""Protobuf peer for the secrets schema tests, on Debian's python3-protobuf.

argv[1] is a serialised FileDescriptorSet holding the schema files and all
they import. Each stdin line is "<full message name>\t<hex wire bytes>\t<JSON>"
as our side wrote them. For each line the peer decodes the wire bytes, parses
the JSON, and prints "OK" when both give the same message and its own JSON
form holds the same members as ours; otherwise "ERR <reason>".
"""
import json
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory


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
        name, wire, text = line.split("\t", 2)
        try:
            cls = factory.GetPrototype(pool.FindMessageTypeByName(name))
            from_wire = cls()
            from_wire.ParseFromString(bytes.fromhex(wire))
            from_json = cls()
            json_format.Parse(text, from_json, descriptor_pool=pool)
            if from_wire != from_json:
                print("ERR wire and JSON differ: %s | %s" % (from_wire, from_json))
                continue
            theirs = json.loads(json_format.MessageToJson(from_wire, descriptor_pool=pool))
            ours = json.loads(text)
            if theirs != ours:
                print("ERR JSON differs: %s" % json.dumps(theirs, sort_keys=True))
                continue
            print("OK")
        except Exception as e:  # reported to the test, line by line
            print("ERR %s: %s" % (type(e).__name__, e))
        sys.stdout.flush()


main()
