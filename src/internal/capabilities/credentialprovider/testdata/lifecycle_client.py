"""A grpcio client of the credential-lifecycle service, over TLS.

usage: lifecycle_client.py <port> <cert dir> <generated python dir>

Prints one JSON object with the answers it got; the test checks them.
"""
import json
import sys

import grpc

port, certs, gen = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, gen)

from google.protobuf import descriptor_pb2, struct_pb2  # noqa: E402
from quillmarn.cloud.extensions.credentials import credentials_pb2 as pb  # noqa: E402

SERVICE = "quillmarn.cloud.extensions.credentials.CredentialLifecycleService"


def read(name):
    with open(f"{certs}/{name}", "rb") as f:
        return f.read()


creds = grpc.ssl_channel_credentials(
    root_certificates=read("ca.crt"),
    private_key=read("client.key"),
    certificate_chain=read("client.crt"),
)
channel = grpc.secure_channel(
    f"127.0.0.1:{port}", creds, options=[("grpc.ssl_target_name_override", "localhost")]
)
grpc.channel_ready_future(channel).result(timeout=20)
out = {}


def unary(method, req, resp_cls, md):
    call = channel.unary_unary(
        f"/{SERVICE}/{method}",
        request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=resp_cls.FromString,
    )
    try:
        resp = call(req, metadata=md, timeout=20)
        return {"code": "OK", "json": str(resp)}
    except grpc.RpcError as e:
        return {"code": e.code().name, "message": e.details()}


md = [("provider_type", "gitlab"), ("secret_id", "s-1")]
out["validate_no_token"] = unary("Validate", pb.ValidateRequest(), pb.ValidateResponse, md)
cfg = struct_pb2.Struct()
cfg.update({"access_token": {"token": "glpat-123"}})
out["validate_token"] = unary("Validate", pb.ValidateRequest(provider_config=cfg), pb.ValidateResponse, md)
out["test"] = unary("Test", pb.TestRequest(provider_config=cfg), pb.TestResponse, md)
out["unknown_type"] = unary("Stage", pb.StageRequest(), pb.StageResponse, [("provider_type", "GitLab")])


# Server reflection, spoken with hand-encoded messages (grpc.reflection.v1alpha).
def field(num, payload):
    return bytes([num << 3 | 2, len(payload)]) + payload


def parse(buf):
    """Yields (field number, wire type, value) of one message level."""
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = varint(buf, i)
        elif wt == 2:
            n, i = varint(buf, i)
            v, i = buf[i:i + n], i + n
        else:
            raise ValueError(f"wire type {wt}")
        yield num, wt, v


def varint(buf, i):
    shift = result = 0
    while True:
        b = buf[i]
        i += 1
        result |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return result, i


reflect = channel.stream_stream(
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
    request_serializer=lambda b: b,
    response_deserializer=lambda b: b,
)
requests = [field(7, b""), field(4, SERVICE.encode())]
services, files = [], []
for resp in reflect(iter(requests), timeout=20):
    for num, _, v in parse(resp):
        if num == 6:  # list_services_response
            for _, _, svc in parse(v):
                services += [name.decode() for n, _, name in parse(svc) if n == 1]
        if num == 4:  # file_descriptor_response
            for _, _, fd in parse(v):
                files.append(descriptor_pb2.FileDescriptorProto.FromString(fd).name)
out["services"] = services
out["files"] = files
# Closed before the interpreter ends: grpcio torn down at exit with a
# channel still open (its threads running) can crash the process.
channel.close()
print(json.dumps(out))
