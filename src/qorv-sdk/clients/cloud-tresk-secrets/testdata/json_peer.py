#!/usr/bin/python3
"""JSON peer of the model tests: writes answers the way another program would.

    json_peer.py reshape FILE    FILE holds a JSON array of compact texts; prints a
                                 JSON array of the same values written again: members
                                 in reverse order, field keys in upper case, indented,
                                 date-times with six fraction digits and a +hhmm zone.
    json_peer.py samples SCHEMA  prints, for every record of the schema, a full
                                 sample: {"model", "input", "expected"}, where input
                                 is reshaped as above and expected is the compact form
                                 the models must write back.
"""

import json
import re
import sys

FIELD_KEY = re.compile(r"^[a-z@][a-z0-9_]*$")
DATETIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{3})(Z|[+-]\d\d:\d\d)$")


def reshape(v):
    if isinstance(v, dict):
        out = {}
        for k in reversed(list(v.keys())):
            # Data map keys of the tests carry an upper-case letter or a digit and stay as they are.
            out[k.upper() if FIELD_KEY.match(k) else k] = reshape(v[k])
        return out
    if isinstance(v, list):
        return [reshape(e) for e in v]
    if isinstance(v, str):
        m = DATETIME.match(v)
        if m:
            zone = m.group(3)
            zone = "+0000" if zone == "Z" else zone.replace(":", "")
            return "%s.%s456%s" % (m.group(1), m.group(2), zone)
    return v


def go_compact(v):
    text = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def sample(schema, name, depth=0):
    models = {m["name"]: m for m in schema["models"]}
    enums = {e["name"]: e["values"] for e in schema["enums"]}
    m = models[name]
    out = {}
    for f in m["fields"]:
        k, key = f["kind"], f["json"]
        if k == "text":
            out[key] = "%s <&> v" % key
        elif k == "int32":
            out[key] = -2147483648 if key.endswith("count") else 2147483647
        elif k == "int64":
            out[key] = 9007199254740993
        elif k == "bool":
            out[key] = True
        elif k == "datetime":
            out[key] = "2024-03-05T10:11:12.123-01:30"
        elif k == "bytes":
            out[key] = "AP8="
        elif k == "textlist":
            out[key] = ["a", "\u00e9"]
        elif k == "textmap":
            out[key] = {"K1": "v1", "K2": "v2"}
        elif k == "enum":
            out[key] = enums[f["ref"]][-1]
        elif k == "enumlist":
            out[key] = [enums[f["ref"]][0], None]
        elif k == "record":
            out[key] = sample(schema, f["ref"], depth + 1) if depth < 4 else {}
        elif k == "recordlist":
            out[key] = [sample(schema, f["ref"], depth + 1) if depth < 4 else {}, None]
        elif k == "recordmap":
            out[key] = {"K1": sample(schema, f["ref"], depth + 1)}
    return out


def main():
    if sys.argv[1] == "reshape":
        with open(sys.argv[2]) as f:
            texts = json.load(f)
        print(json.dumps([json.dumps(reshape(json.loads(t)), indent=2) for t in texts]))
    elif sys.argv[1] == "samples":
        with open(sys.argv[2]) as f:
            schema = json.load(f)
        out = []
        for m in schema["models"]:
            if m.get("any"):
                continue
            v = sample(schema, m["name"])
            out.append({"model": m["name"], "input": json.dumps(reshape(v), indent=1), "expected": go_compact(v)})
        print(json.dumps(out))
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
