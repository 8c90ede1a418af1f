#!/usr/bin/python3
"""MessagePack helper for the framing tests.

  msgpack_tool.py pack '<json list>'   -> hex of the values packed one after another
                                          (text as raw strings; {"$bin": "hex"} as bytes;
                                          {"$map": [[k, v], ...]} keeps the key order)
  msgpack_tool.py unpack <hex>         -> JSON {"values": [...], "rest": <bytes left>}
                                          maps as {"$map": [[key, value], ...]} in wire order
"""
import json
import sys

import msgpack


def to_wire(v):
    if isinstance(v, dict):
        if set(v) == {"$bin"}:
            return bytes.fromhex(v["$bin"])
        if set(v) == {"$map"}:
            return {to_wire(k): to_wire(x) for k, x in v["$map"]}
        return {k: to_wire(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_wire(x) for x in v]
    return v


class Map:
    def __init__(self, pairs):
        self.pairs = pairs


def from_wire(v):
    if isinstance(v, Map):
        return {"$map": [[from_wire(k), from_wire(x)] for k, x in v.pairs]}
    if isinstance(v, list):
        return [from_wire(x) for x in v]
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    return v


def main():
    cmd = sys.argv[1]
    if cmd == "pack":
        out = b"".join(msgpack.packb(to_wire(v), use_bin_type=False) for v in json.loads(sys.argv[2]))
        print(out.hex())
    elif cmd == "unpack":
        data = bytes.fromhex(sys.argv[2])
        u = msgpack.Unpacker(raw=True, object_pairs_hook=Map, strict_map_key=False)
        u.feed(data)
        values = []
        try:
            for v in u:
                values.append(from_wire(v))
        except Exception as e:  # noqa: BLE001
            print(json.dumps({"error": str(e)}))
            return
        print(json.dumps({"values": values, "rest": len(data) - u.tell()}))


main()
