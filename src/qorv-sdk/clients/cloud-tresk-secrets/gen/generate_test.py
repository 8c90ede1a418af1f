#!/usr/bin/python3
"""Runs the generator on broken copies of the schema and expects each to be refused."""

import copy
import json
import os
import subprocess
import sys
import tempfile

GEN, SCHEMA = sys.argv[1], sys.argv[2]


def run(schema):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "schema.json")
        with open(path, "w") as f:
            if isinstance(schema, str):
                f.write(schema)
            else:
                json.dump(schema, f)
        p = subprocess.run([sys.executable, GEN, "--schema", path, "--out", os.path.join(d, "out")],
                           capture_output=True, text=True)
        return p.returncode, p.stderr, os.path.exists(os.path.join(d, "out"))


def model(s, name):
    return next(m for m in s["models"] if m["name"] == name)


def op(s, oid):
    return next(o for o in s["operations"] if o["id"] == oid)


with open(SCHEMA) as f:
    good = json.load(f)

failures = []
code, err, wrote = run(good)
if code != 0 or not wrote:
    failures.append("the real schema was refused: " + err)

cases = []

def case(name, want, edit):
    s = copy.deepcopy(good)
    r = edit(s)
    cases.append((name, want, r if r is not None else s))

case("unknown field reference", "unknown reference",
     lambda s: model(s, "GooglerpcStatus")["fields"][1].update(ref="ProtobufMissing"))
case("unknown OK payload", "unknown reference", lambda s: op(s, "GetGatewayPool").update(ok="Nope"))
case("unknown body", "unknown reference", lambda s: op(s, "CreateGatewayPool")["params"][0].update(ref="Nope"))
case("record kind refers to an enumeration", "not a record",
     lambda s: model(s, "Secrets20231128Gateway")["fields"][4].update(kind="record"))
case("unsorted parameters", "alphabetical order",
     lambda s: op(s, "GetGatewayPoolCertificate")["params"].reverse())
case("duplicate model", "duplicate name", lambda s: s["models"].append(copy.deepcopy(s["models"][0])))
case("duplicate enumeration", "duplicate name", lambda s: s["enums"].append(copy.deepcopy(s["enums"][0])))
case("duplicate operation", "duplicate name", lambda s: s["operations"].append(copy.deepcopy(s["operations"][0])))
case("duplicate field", "duplicate field name",
     lambda s: model(s, "ProtobufAny")["fields"].append({"json": "x", "name": "AtType", "kind": "text"}))
case("duplicate parameter", "duplicate parameter",
     lambda s: op(s, "ListGatewayPools")["params"].append(copy.deepcopy(op(s, "ListGatewayPools")["params"][1])))
case("path value not in path", "is not in the path",
     lambda s: op(s, "ListGatewayPools")["params"].append(
         {"name": "ZZ", "in": "path", "key": "zz", "type": "string"}))
case("placeholder without parameter", "no parameter for",
     lambda s: op(s, "ListGatewayPools").update(path=op(s, "ListGatewayPools")["path"] + "/{extra}"))
case("unknown field kind", "unknown kind",
     lambda s: model(s, "ProtobufAny")["fields"][0].update(kind="float"))
case("sensitive number", "can be sensitive",
     lambda s: model(s, "GooglerpcStatus")["fields"][0].update(sensitive=True))
case("body of an enumeration", "unknown reference",
     lambda s: op(s, "CreateGatewayPool")["params"][0].update(ref="Secrets20231128Tier"))
case("OK payload of an enumeration", "unknown reference", lambda s: op(s, "GetGatewayPool").update(ok="Secrets20231128Tier"))
case("not JSON", "not valid JSON", lambda s: "{\"models\": [")

# Accepted forms: a secret text map, an OK payload of any JSON value, a body of an empty type.
def accepted(name, edit):
    s = copy.deepcopy(good)
    edit(s)
    code, err, wrote = run(s)
    if code != 0 or not wrote:
        failures.append("%s: refused: %s" % (name, err.strip()))

accepted("secret text map", lambda s: model(s, "Secrets20231128Gateway")["fields"][2].update(sensitive=True))
accepted("any OK payload", lambda s: op(s, "GetGatewayPool").update(ok="any"))

for name, want, schema in cases:
    code, err, wrote = run(schema)
    if code == 0:
        failures.append("%s: accepted" % name)
    elif want not in err:
        failures.append("%s: message %r lacks %r" % (name, err.strip(), want))
    elif wrote:
        failures.append("%s: files were written" % name)

for f in failures:
    print("FAIL", f)
print("%d cases, %d failures" % (len(cases) + 1, len(failures)))
sys.exit(1 if failures else 0)
