#!/usr/bin/python3
"""A local stand-in for the QORV platform, for running the gateway on one machine.

Everything listens on 127.0.0.1 over TLS with one throw-away CA:

  - the identity provider's token endpoint   POST /oauth2/token (client credentials)
  - the caller-identity API                  GET  /iam/2019-12-10/caller-identity
  - the secrets API's certificate operation  GET  /secrets/2023-11-28/organizations/{o}/projects/{p}/
                                                   gateway-pools/{g}/certificate?csr_pem=...
    (the request is really signed by the CA)
  - the broker (src/zarvo-provider/testdata/fake_broker.py, same commands and events)
  - a bridge: every TCP connection to the bridge port becomes a broker stream on which
    Provider.Connect asks for the "credential-provider" capability; after the gateway's
    answer the bytes are copied both ways, so a gRPC client can speak TLS to the gateway
    through the broker the way the platform does.

usage: platform.py --dir DIR [--org ID] [--project ID] [--client-id ID] [--client-secret S]

DIR receives ca.crt (trust it through SSL_CERT_FILE), the broker's and the API's
certificate and key. Events go to standard output, one JSON object per line; besides
the broker's own events (see fake_broker.py):

  {"event": "platform", "api_port": N, "broker_port": N, "bridge_port": N, "dir": "..."}
  {"event": "api", "method": "...", "path": "...", "status": N, "auth": "Bearer ..."|null, ...}
  {"event": "certificate", "serial": N, "not_after": unix seconds}
  {"event": "bridge", "stream": S, "ok": bool, "error": "..."}

Commands on standard input, one JSON object per line: the broker's commands, plus

  {"cmd": "fail_certificate", "n": 1}      the next n certificate requests answer 500
  {"cmd": "certificate_validity", "seconds": 3600}
  {"cmd": "fail_token", "n": 1}            the next n token requests answer 401
  {"cmd": "reset_bridges"}                 resets (RST) the broker stream of every open bridge
  {"cmd": "hostile", "path": P, "body": B, "n": 1, "interval": 3}
      the next n requests on P ("token", "identity" or "certificate") get the
      hostile answer B of hostile_answers.py ("brackets", "deep", "error" or
      "drip") instead of their own, with "Connection: close"; a drip sends a
      byte every "interval" seconds (default 3)
      Each answer is an "api" event with "hostile": B (for "drip" once the
      headers are out); a drip's end is
      {"event": "drip", "path": "...", "dripped": bytes sent, "seconds": S}.
"""
import argparse
import datetime
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import hostile_answers

HERE = os.path.dirname(os.path.abspath(__file__))
BROKER_SRC = os.path.join(HERE, "..", "..", "..", "zarvo-provider", "testdata", "fake_broker.py")
CAPABILITY = "credential-provider"


def load_broker():
    """The fake broker's classes, without running its command loop."""
    with open(BROKER_SRC) as f:
        src = f.read()
    head, sep, _ = src.rpartition("\nmain()")
    if not sep:
        raise RuntimeError("unexpected fake_broker.py layout")
    ns = {"__name__": "fake_broker"}
    exec(compile(head, BROKER_SRC, "exec"), ns)
    return ns


fb = load_broker()
emit = fb["emit"]


class PKI:
    def __init__(self, d):
        self.dir = d
        now = datetime.datetime.now(datetime.timezone.utc)
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "QORV local platform test CA")])
        self.ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=2))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                content_commitment=False, key_encipherment=False,
                                                data_encipherment=False, key_agreement=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .sign(self.key, hashes.SHA256()))
        self.ca_pem = self.ca.public_bytes(serialization.Encoding.PEM)
        self.write("ca.crt", self.ca_pem)
        self.validity = 3600.0
        self.lock = threading.Lock()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def issue(self, public_key, names, seconds, server=True):
        now = datetime.datetime.now(datetime.timezone.utc)
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
             .issuer_name(self.ca.subject).public_key(public_key)
             .serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(seconds=1))
             .not_valid_after(now + datetime.timedelta(seconds=seconds))
             .add_extension(x509.SubjectAlternativeName(
                 [x509.DNSName(n) for n in names] + [x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]),
                 critical=False)
             .add_extension(x509.ExtendedKeyUsage(
                 [x509.oid.ExtendedKeyUsageOID.SERVER_AUTH, x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]),
                 critical=False))
        return b.sign(self.key, hashes.SHA256())

    def server_files(self, stem):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = self.issue(key.public_key(), ["localhost"], 2 * 86400 - 600)
        kp = self.write(stem + ".key", key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption()))
        cp = self.write(stem + ".crt", cert.public_bytes(serialization.Encoding.PEM))
        return cp, kp

    def sign_csr(self, csr_pem):
        csr = x509.load_pem_x509_csr(csr_pem.encode())
        if not csr.is_signature_valid:
            raise ValueError("bad CSR signature")
        with self.lock:
            seconds = self.validity
        cert = self.issue(csr.public_key(), ["gateway.tresk.local", "localhost"], seconds)
        emit(event="certificate", serial=cert.serial_number,
             not_after=cert.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp())
        return (cert.public_bytes(serialization.Encoding.PEM) + self.ca_pem).decode()


HOSTILE_PATHS = ("token", "identity", "certificate")


class State:
    def __init__(self, args, pki):
        self.args = args
        self.pki = pki
        self.lock = threading.Lock()
        self.tokens = set()
        self.fail_certificate = 0
        self.fail_token = 0
        self.counter = 0
        # path -> [body, requests left, drip interval]
        self.hostile = {}

    def take_hostile(self, path):
        """The hostile answer the next request on path gets, or None."""
        with self.lock:
            h = self.hostile.get(path)
            if not h or h[1] <= 0:
                return None
            h[1] -= 1
            return h[0], h[2]


class API(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def answer(self, status, obj, record):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        record["status"] = status
        emit(**record)

    def hostile(self, path, record):
        """Answers with the hostile body set for path, if any; True when it did."""
        h = self.state.take_hostile(path)
        if h is None:
            return False
        body, interval = h
        record.update(hostile=body)
        self.close_connection = True
        status, data = hostile_answers.answer(body)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.send_header("Content-Length", str(hostile_answers.DRIP_LENGTH if data is None else len(data)))
        try:
            self.end_headers()
            if data is not None:
                self.wfile.write(data)
                self.wfile.flush()
        except (OSError, ValueError):
            pass
        record["status"] = status
        emit(**record)
        if data is None:
            sent, seconds = hostile_answers.drip(self.wfile, interval)
            emit(event="drip", path=record["path"], dripped=sent, seconds=round(seconds, 1))
        return True

    def authorized(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return False
        with self.state.lock:
            return auth[len("Bearer "):] in self.state.tokens

    def do_POST(self):
        st = self.state
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        url = urllib.parse.urlsplit(self.path)
        record = {"event": "api", "method": "POST", "path": url.path}
        if url.path != "/oauth2/token":
            return self.answer(404, {"code": 5, "message": "not found"}, record)
        if self.hostile("token", record):
            return None
        form = urllib.parse.parse_qs(body)
        cid = (form.get("client_id") or [""])[0]
        secret = (form.get("client_secret") or [""])[0]
        basic = self.headers.get("Authorization") or ""
        if basic.startswith("Basic "):
            import base64
            u, _, p = base64.b64decode(basic[6:]).decode().partition(":")
            cid, secret = urllib.parse.unquote_plus(u), urllib.parse.unquote_plus(p)
        record.update(grant_type=(form.get("grant_type") or [""])[0], client_id=cid,
                      audience=(form.get("audience") or [""])[0])
        with st.lock:
            fail = st.fail_token > 0
            if fail:
                st.fail_token -= 1
        if fail or record["grant_type"] != "client_credentials" or cid != st.args.client_id \
                or secret != st.args.client_secret:
            return self.answer(401, {"error": "invalid_client"}, record)
        with st.lock:
            st.counter += 1
            token = "local-token-%d-%s" % (st.counter, os.urandom(8).hex())
            st.tokens.add(token)
        return self.answer(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600}, record)

    def do_GET(self):
        st = self.state
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        record = {"event": "api", "method": "GET", "path": url.path}
        if not self.authorized():
            return self.answer(401, {"code": 16, "message": "unauthenticated"}, record)
        if url.path == "/iam/2019-12-10/caller-identity":
            if self.hostile("identity", record):
                return None
            return self.answer(200, {"principal": {
                "id": "sp-" + st.args.client_id, "type": "PRINCIPAL_TYPE_SERVICE",
                "service": {"id": "sp-" + st.args.client_id, "name": "local-gateway",
                            "organization_id": st.args.org, "project_id": st.args.project}}}, record)
        parts = url.path.split("/")
        # ["", "secrets", "2023-11-28", "organizations", o, "projects", p, "gateway-pools", g, "certificate"]
        if (len(parts) == 10 and parts[1:4] == ["secrets", "2023-11-28", "organizations"]
                and parts[5] == "projects" and parts[7] == "gateway-pools" and parts[9] == "certificate"):
            record.update(org=parts[4], project=parts[6], pool=parts[8])
            if parts[4] != st.args.org or parts[6] != st.args.project:
                return self.answer(403, {"code": 7, "message": "permission denied"}, record)
            with st.lock:
                fail = st.fail_certificate > 0
                if fail:
                    st.fail_certificate -= 1
            if fail:
                return self.answer(500, {"code": 13, "message": "certificate authority unavailable"}, record)
            if self.hostile("certificate", record):
                return None
            csr = (q.get("csr_pem") or [""])[0]
            try:
                pem = st.pki.sign_csr(csr)
            except Exception as e:  # noqa: BLE001
                return self.answer(400, {"code": 3, "message": "invalid csr_pem: %s" % e}, record)
            return self.answer(200, {"certificate_pem": pem}, record)
        return self.answer(404, {"code": 5, "message": "not found"}, record)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--org", default="2f9a1c4e-7b3d-4e8a-9c21-5d6e7f809a1b")
    ap.add_argument("--project", default="8c3e2a10-4f5b-4c6d-8e7f-90a1b2c3d4e5")
    ap.add_argument("--client-id", default="local-gateway-client")
    ap.add_argument("--client-secret", default="local-gateway-secret")
    ap.add_argument("--api-port", type=int, default=0)
    ap.add_argument("--broker-port", type=int, default=0)
    ap.add_argument("--bridge-port", type=int, default=0)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    pki = PKI(args.dir)
    api_cert, api_key = pki.server_files("api")
    broker_cert, broker_key = pki.server_files("broker")

    API.state = State(args, pki)
    server = ThreadingHTTPServer(("127.0.0.1", args.api_port), API)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(api_cert, api_key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    broker = fb["Broker"](argparse.Namespace(cert=broker_cert, key=broker_key, port=args.broker_port))
    bsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    bsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bsock.bind(("127.0.0.1", args.broker_port))
    bsock.listen(16)
    threading.Thread(target=broker.accept_loop, args=(bsock,), daemon=True).start()

    gsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    gsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    gsock.bind(("127.0.0.1", args.bridge_port))
    gsock.listen(64)

    threading.Thread(target=broker.bridge_loop, args=(gsock, CAPABILITY), daemon=True).start()
    emit(event="platform", api_port=server.server_address[1], broker_port=bsock.getsockname()[1],
         bridge_port=gsock.getsockname()[1], dir=os.path.abspath(args.dir), org=args.org, project=args.project,
         client_id=args.client_id)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            emit(event="error", error="bad command line")
            continue
        kind = cmd.get("cmd")
        st = API.state
        if kind == "fail_certificate":
            with st.lock:
                st.fail_certificate = int(cmd.get("n", 1))
        elif kind == "fail_token":
            with st.lock:
                st.fail_token = int(cmd.get("n", 1))
        elif kind == "hostile":
            path, body = cmd.get("path"), cmd.get("body")
            if path not in HOSTILE_PATHS or body not in hostile_answers.BODIES:
                emit(event="error", id=cmd.get("id"), error="hostile: unknown path or body")
                continue
            with st.lock:
                st.hostile[path] = [body, int(cmd.get("n", 1)), float(cmd.get("interval", 3))]
        elif kind == "reset_bridges":
            broker.reset_bridges()
        elif kind == "certificate_validity":
            with pki.lock:
                pki.validity = float(cmd["seconds"])
        elif not broker.command(cmd):
            break
        else:
            continue
        if cmd.get("id") is not None:
            emit(event="ok", id=cmd["id"])
    server.shutdown()
    bsock.close()
    gsock.close()


main()
