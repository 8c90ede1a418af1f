"""Asks the capability server's reflection service about schema files and symbols.

usage: reflection_check.py <port> <cert dir> <queries.json>
queries.json: {"files": [...], "symbols": [...], "messages": [...], "hold": bool}

Prints one JSON object:
  files:    file name -> name of the first file answered, or the error code
  symbols:  symbol -> name of the file answered, or the error code
  messages: full name -> true when the pool built from the answers has it
  unknown_file, unknown_symbol: [code, message]
  json_names: {"fields": count of fields in the files received, "named": how many carry a JSON name}
With "hold", it then prints {"holding": true}, keeps the stream open until the
server ends it and prints {"ended": <code>}.
"""
import json
import os
import sys

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reflection_client import Reflector  # noqa: E402

port, certs, queries = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))


def read(name):
    with open(os.path.join(certs, name), "rb") as f:
        return f.read()


creds = grpc.ssl_channel_credentials(root_certificates=read("ca.crt"), private_key=read("client.key"),
                                     certificate_chain=read("client.crt"))
channel = grpc.secure_channel(f"127.0.0.1:{port}", creds, options=[("grpc.ssl_target_name_override", "localhost")])
grpc.channel_ready_future(channel).result(timeout=20)

def ask(**request):
    """One question on a stream of its own, so every import is in the answer."""
    r = Reflector(channel)
    try:
        return r.query(**request), r
    finally:
        r.close()


out = {"files": {}, "symbols": {}, "messages": {}}
received = {}
for name in queries["files"]:
    (code, v), r = ask(file_by_filename=name)
    out["files"][name] = v[0].name if code == "OK" else code
    received.update(r.files)
for sym in queries["symbols"]:
    (code, v), r = ask(file_containing_symbol=sym)
    out["symbols"][sym] = v[0].name if code == "OK" else code
    received.update(r.files)
r = Reflector(channel, timeout=120)
# On one stream: the file asked for always comes first, imports only once.
code, first = r.query(file_containing_symbol="quillmarn.cloud.internal.iam.Principal")
code2, again = r.query(file_containing_symbol="quillmarn.cloud.internal.iam.Principal.Type")
out["same_stream"] = [[f.name for f in first], [f.name for f in again]]
code, services = r.query(list_services="")
out["services"] = services
out["unknown_file"] = list(r.query(file_by_filename="quillmarn/cloud/internal/iam/no_such_file.proto"))
out["unknown_symbol"] = list(r.query(file_containing_symbol="quillmarn.cloud.internal.iam.NoSuchMessage"))
r.files = received


def fields(messages):
    for m in messages:
        yield from m.field
        yield from fields(m.nested_type)


# Every field of every file as protoc writes it: with its JSON name.
all_fields = [f for fd in received.values() for f in fields(fd.message_type)]
out["json_names"] = {"fields": len(all_fields), "named": sum(f.HasField("json_name") for f in all_fields)}
pool = r.pool()
for full in queries["messages"]:
    try:
        pool.FindMessageTypeByName(full)
        out["messages"][full] = True
    except KeyError:
        out["messages"][full] = False
print(json.dumps(out), flush=True)

if queries.get("hold"):
    print(json.dumps({"holding": True}), flush=True)
    try:
        r.query(list_services="")  # answered at once
        next(r._stream)  # nothing more is asked: waits until the server ends the stream
        ended = "OK"
    except grpc.RpcError as e:
        ended = e.code().name
    print(json.dumps({"ended": ended}), flush=True)
channel.close()
