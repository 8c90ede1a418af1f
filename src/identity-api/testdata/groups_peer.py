"""Independent peer for the identity JSON tests: python3-protobuf.

argv: <generated module dir> <hex of a binary ListGroupMembersResponse> <our JSON of it>
Prints {"python": <json_format's JSON>, "parsed_equal": <our JSON reads as the same message>}.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
from google.protobuf import json_format  # noqa: E402
from quillmarn.cloud.internal.iam import groups_pb2  # noqa: E402

msg = groups_pb2.ListGroupMembersResponse.FromString(bytes.fromhex(sys.argv[2]))
parsed = json_format.Parse(sys.argv[3], groups_pb2.ListGroupMembersResponse(), ignore_unknown_fields=True)
print(json.dumps({"python": json_format.MessageToJson(msg, indent=None), "parsed_equal": parsed == msg}))
