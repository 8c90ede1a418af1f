"""A fake S3 (path-style, ListObjects v1) and Google Cloud Storage (JSON API)
server on 127.0.0.1 for the object-store getters' tests.

Usage: objectstore_fake.py CONFIG LOG
Role credentials of the instance-metadata service are served under
/latest/meta-data/iam/security-credentials/ (role "builder").
CONFIG (JSON): {"access_key", "secret_key", "token", "page_size",
  "s3": {bucket: {key: content}}, "s3_versions": {bucket: {key: {version: content}}},
  "gcs_token", "gcs": {bucket: {name: content}}, "gcs_generations": {bucket: {name: {gen: content}}}}
Prints the port, then serves until killed. S3 requests must carry a
Signature Version 4 that botocore's signer (the oracle) computes the same
way; GCS requests must carry the bearer token. Each request is logged as a
JSON line.
"""
import http.server
import json
import sys
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

config = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
page_size = config.get("page_size", 1000)


def log(entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/xml"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def s3_error(self, status, code):
        self.reply(status, "<Error><Code>%s</Code><Message>%s</Message></Error>" % (code, code))

    def check_signature(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "MissingAuthorization", None
        fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        scope = fields["Credential"].split("/")
        access, region = scope[0], scope[2]
        if access != config["access_key"] or scope[3] != "s3":
            return "InvalidAccessKeyId", region
        signed = fields["SignedHeaders"].split(";")
        req = AWSRequest(method=self.command, url="http://%s%s" % (self.headers["Host"], self.path))
        for name in signed:
            req.headers[name] = self.headers.get(name, "")
        req.context["timestamp"] = self.headers["X-Amz-Date"]
        creds = Credentials(config["access_key"], config["secret_key"], config.get("token") or None)
        signer = S3SigV4Auth(creds, "s3", region)
        canonical = signer.canonical_request(req)
        sts = signer.string_to_sign(req, canonical)
        if signer.signature(sts, req) != fields["Signature"]:
            return "SignatureDoesNotMatch", region
        if config.get("token") and self.headers.get("X-Amz-Security-Token") != config["token"]:
            return "InvalidToken", region
        return None, region

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        q = {k: v[0] for k, v in query.items()}
        if url.path.startswith("/storage/v1/b/"):
            return self.gcs(url, q)
        if url.path.startswith("/latest/meta-data/iam/security-credentials/"):
            return self.metadata(url.path[len("/latest/meta-data/iam/security-credentials/"):])
        problem, region = self.check_signature()
        log({"store": "s3", "path": url.path, "query": q, "region": region, "problem": problem})
        if problem:
            return self.s3_error(403, problem)
        parts = url.path.split("/", 2)
        bucket = urllib.parse.unquote(parts[1])
        key = urllib.parse.unquote(parts[2]) if len(parts) > 2 else ""
        objects = config["s3"].get(bucket)
        if objects is None:
            return self.s3_error(404, "NoSuchBucket")
        if key == "":
            prefix, marker = q.get("prefix", ""), q.get("marker", "")
            if bucket in config.get("stuck", []):
                marker = ""  # a broken store: always the first page
            keys = sorted(k for k in objects if k.startswith(prefix) and k > marker)
            page = keys[:page_size]
            body = "<ListBucketResult><Name>%s</Name><IsTruncated>%s</IsTruncated>" % (
                bucket, "true" if len(keys) > page_size else "false")
            for k in page:
                body += "<Contents><Key>%s</Key></Contents>" % k
            return self.reply(200, body + "</ListBucketResult>")
        if "versionId" in q:
            content = config.get("s3_versions", {}).get(bucket, {}).get(key, {}).get(q["versionId"])
        else:
            content = objects.get(key)
        if content is None:
            return self.s3_error(404, "NoSuchKey")
        return self.reply(200, content, "application/octet-stream")

    def metadata(self, role):
        log({"store": "metadata", "role": role})
        if role == "":
            return self.reply(200, "builder\n", "text/plain")
        if role != "builder":
            return self.reply(404, "", "text/plain")
        return self.reply(200, json.dumps({"Code": "Success", "AccessKeyId": config["access_key"],
                                           "SecretAccessKey": config["secret_key"], "Token": config["token"]}),
                          "application/json")

    def gcs(self, url, q):
        token = self.headers.get("Authorization", "")
        ok = token == "Bearer " + config.get("gcs_token", "")
        log({"store": "gcs", "path": url.path, "query": q, "auth_ok": ok})
        if not ok:
            return self.reply(401, json.dumps({"error": {"code": 401, "message": "Invalid Credentials"}}))
        rest = url.path[len("/storage/v1/b/"):]
        bucket, _, tail = rest.partition("/")
        bucket = urllib.parse.unquote(bucket)
        objects = config["gcs"].get(bucket)
        if objects is None:
            return self.reply(404, json.dumps({"error": {"code": 404, "message": "Not Found"}}))
        if tail == "o":
            prefix = q.get("prefix", "")
            names = sorted(n for n in objects if n.startswith(prefix))
            start = int(q.get("pageToken", "0") or "0")
            page = names[start:start + page_size]
            body = {"items": [{"name": n} for n in page]}
            if start + page_size < len(names):
                body["nextPageToken"] = str(start + page_size)
            return self.reply(200, json.dumps(body), "application/json")
        name = urllib.parse.unquote(tail[len("o/"):])
        if "generation" in q:
            content = config.get("gcs_generations", {}).get(bucket, {}).get(name, {}).get(q["generation"])
        else:
            content = objects.get(name)
        if content is None or q.get("alt") != "media":
            return self.reply(404, json.dumps({"error": {"code": 404, "message": "No such object"}}))
        return self.reply(200, content, "application/octet-stream")


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
