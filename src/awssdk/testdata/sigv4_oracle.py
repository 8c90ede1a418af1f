"""Signs a request with botocore's SigV4 signer (an independent implementation)
and prints the canonical request, string to sign and signature as JSON.

Input on stdin (JSON): method, url, headers (list of pairs), body, access_key,
secret_key, token, region, service, timestamp ("20240102T030405Z").
"""
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

request = json.load(sys.stdin)
req = AWSRequest(method=request["method"], url=request["url"], data=request["body"].encode())
for k, v in request["headers"]:
    req.headers[k] = v
req.context["timestamp"] = request["timestamp"]
creds = Credentials(request["access_key"], request["secret_key"], request.get("token") or None)
auth = SigV4Auth(creds, request["service"], request["region"])
# The same headers that add_auth would set before signing.
req.headers["X-Amz-Date"] = request["timestamp"]
if creds.token:
    req.headers["X-Amz-Security-Token"] = creds.token
canonical = auth.canonical_request(req)
sts = auth.string_to_sign(req, canonical)
print(json.dumps({"canonical": canonical, "string_to_sign": sts, "signature": auth.signature(sts, req)}))
