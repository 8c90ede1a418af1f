"""A grpcio client that rotates a PostgreSQL role through the gateway.

usage: lifecycle_postgres.py <port> <cert dir> <generated python dir> <connection string> <usernames as JSON>

Runs Validate, Stage, Commit, Test, then a second Stage and Commit from the
first role, and prints one JSON object with the answers.
"""
import json
import sys

import grpc

port, certs, gen, conninfo, usernames = sys.argv[1:6]
sys.path.insert(0, gen)

from google.protobuf import json_format, struct_pb2  # noqa: E402
from quillmarn.cloud.extensions.credentials import credentials_pb2 as pb  # noqa: E402

SERVICE = "quillmarn.cloud.extensions.credentials.CredentialLifecycleService"


def read(name):
    with open(f"{certs}/{name}", "rb") as f:
        return f.read()


creds = grpc.ssl_channel_credentials(root_certificates=read("ca.crt"))
channel = grpc.secure_channel(
    f"127.0.0.1:{port}", creds, options=[("grpc.ssl_target_name_override", "localhost")]
)
grpc.channel_ready_future(channel).result(timeout=20)
md = [("provider_type", "postgres"), ("secret_id", "sec-1"), ("version_id", "v-1")]


def unary(method, req, resp_cls):
    call = channel.unary_unary(
        f"/{SERVICE}/{method}",
        request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=resp_cls.FromString,
    )
    try:
        resp = call(req, metadata=md, timeout=30)
        return {"code": "OK", "resp": json_format.MessageToDict(resp)}
    except grpc.RpcError as e:
        return {"code": e.code().name, "message": e.details()}


provider = struct_pb2.Struct()
provider.update({"connection_string": conninfo})
rotation = struct_pb2.Struct()
rotation.update({"usernames": json.loads(usernames)})
out = {}
out["validate"] = unary("Validate", pb.ValidateRequest(provider_config=provider, credential_config=rotation),
                        pb.ValidateResponse)
stage = unary("Stage", pb.StageRequest(operation_id="op-1", provider_config=provider, credential_config=rotation),
              pb.StageResponse)
out["stage"] = stage
if stage["code"] == "OK":
    cs = json_format.ParseDict(stage["resp"]["credentialSet"], pb.CredentialSet())
    out["commit"] = unary("Commit", pb.CommitRequest(operation_id="op-1", provider_config=provider,
                                                     credential_config=rotation, credential_set=cs),
                          pb.CommitResponse)
    out["test"] = unary("Test", pb.TestRequest(operation_id="op-1", provider_config=provider, credential_set=cs),
                        pb.TestResponse)
    current = cs.internal_data.fields["CredentialID"].string_value
    out["stage2"] = unary("Stage", pb.StageRequest(operation_id="op-2", provider_config=provider,
                                                   credential_config=rotation, credential_id=current),
                          pb.StageResponse)
out["describe"] = unary("Describe", pb.DescribeRequest(), pb.DescribeResponse)
# Closed before the interpreter ends: grpcio torn down at exit with a
# channel still open (its threads running) can crash the process.
channel.close()
print(json.dumps(out))
