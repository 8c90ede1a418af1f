#!/usr/bin/python3
"""The gateway end to end against the local platform stand-in (platform.py).

usage: e2e_test.py <tresk-secrets-gateway binary> <generated python dir>

Needs TRESK_PG_PORT and TRESK_PG_ADMIN_DSN (the PostgreSQL server of
scripts/test.sh); without them it exits with status 77 (skipped).
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
GEN = sys.argv[2] if len(sys.argv) > 2 else ""
SKIP = 77
SERVICE = "quillmarn.cloud.extensions.credentials.CredentialLifecycleService"
PREFIX = "tresk-secrets-gateway_"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """Lines of a child's output, collected by a thread, waited on by predicate."""

    def __init__(self, stream, parse_json=False):
        self.items = []
        self.cond = threading.Condition()
        self.parse_json = parse_json
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            item = line
            if self.parse_json:
                try:
                    item = json.loads(line)
                except ValueError:
                    item = {"event": "text", "line": line}
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()

    def wait(self, pred, timeout=15, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.items)):
                    if pred(self.items[i]):
                        return self.items[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def count(self):
        with self.cond:
            return len(self.items)

    def text(self):
        with self.cond:
            return "\n".join(x if isinstance(x, str) else json.dumps(x) for x in self.items)


class Platform:
    def __init__(self, work):
        self.dir = os.path.join(work, "pki")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "platform.py"), "--dir", self.dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.events = Lines(self.proc.stdout, parse_json=True)
        info = self.events.wait(lambda e: e.get("event") == "platform", timeout=20)
        if info is None:
            raise RuntimeError("platform did not start:\n" + self.events.text())
        self.info = info
        self.ids = 0

    def send(self, **cmd):
        self.ids += 1
        cmd["id"] = "c%d" % self.ids
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()
        return self.events.wait(lambda e: e.get("id") == cmd["id"] and e.get("event") in ("ok", "error"))

    def stop(self):
        try:
            self.proc.stdin.write(b'{"cmd": "quit"}\n')
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except Exception:  # noqa: BLE001
            self.proc.kill()
            self.proc.wait()


class Gateway:
    """The gateway program (binary, GATEWAY by default), run with its
    arguments after the words of wrap, if any."""

    def __init__(self, work, platform, name, resource=None, config=None, cred_file=True, extra_env=None,
                 binary=None, wrap=(), preexec=None):
        self.home = os.path.join(work, name, "home")
        os.makedirs(os.path.join(self.home, ".config", "qorv"), exist_ok=True)
        if cred_file:
            with open(os.path.join(self.home, ".config", "qorv", "cred_file.json"), "w") as f:
                json.dump({"scheme": "service_principal_creds",
                           "oauth": {"client_id": "local-gateway-client",
                                     "client_secret": "local-gateway-secret"}}, f)
        self.config_path = os.path.join(work, name, "gateway.zeft")
        with open(self.config_path, "w") as f:
            f.write(config or "")
        info = platform.info
        if resource is None:
            resource = "secrets/project/%s/gateway-pool/local-pool" % info["project"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "SSL_CERT_FILE": os.path.join(platform.dir, "ca.crt"),
               "QORV_RESOURCE_NAME": resource,
               "QORV_API_ADDRESS": "127.0.0.1:%d" % info["api_port"],
               "QORV_AUTH_URL": "https://127.0.0.1:%d" % info["api_port"],
               "QORV_ZARVO_ADDRESS": "127.0.0.1:%d" % info["broker_port"],
               "LOG_LEVEL": "debug"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra_env or {})
        self.proc = subprocess.Popen([*wrap, binary or GATEWAY, "run", "--config-file", self.config_path], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=preexec)
        self.out = Lines(self.proc.stdout)

    def wait_line(self, text, timeout=15, start=0):
        return self.out.wait(lambda line: text in line, timeout=timeout, start=start)

    def finish(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def lifecycle_client(bridge_port, ca_pem):
    import grpc
    sys.path.insert(0, GEN)
    from google.protobuf import json_format, struct_pb2  # noqa: F401
    from quillmarn.cloud.extensions.credentials import credentials_pb2 as pb

    creds = grpc.ssl_channel_credentials(root_certificates=ca_pem)
    channel = grpc.secure_channel("127.0.0.1:%d" % bridge_port, creds,
                                  options=[("grpc.ssl_target_name_override", "gateway.tresk.local")])
    grpc.channel_ready_future(channel).result(timeout=15)

    def unary(provider_type, method, req, resp_cls):
        call = channel.unary_unary("/%s/%s" % (SERVICE, method), request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=resp_cls.FromString)
        md = [("provider_type", provider_type), ("secret_id", "sec-1"), ("version_id", "v-1")]
        try:
            resp = call(req, metadata=md, timeout=20)
            return "OK", json_format.MessageToDict(resp)
        except grpc.RpcError as e:
            return e.code().name, e.details()

    return channel, pb, unary


def psql(dsn, sql):
    r = subprocess.run(["psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tresk-e2e-")
        cls.platform = Platform(cls.work)
        with open(os.path.join(cls.platform.dir, "ca.crt"), "rb") as f:
            cls.ca_pem = f.read()
        cls.http_port = free_port()
        cls.cert_path = os.path.join(cls.work, "a", "gateway.pem")
        # A short first certificate, so that the renewal runs during the test.
        cls.platform.send(cmd="certificate_validity", seconds=6)
        cls.gw = Gateway(cls.work, cls.platform, "a", config="""
gateway {
  cert_path = "%s"
  http_port = %d
  metadata = {
    team = "secrets"
    "tresk-secrets-gateway_custom" = "dropped"
    "Tresk-secrets-gateway_kept" = "kept"
  }
  meta_config {
    use_hostname = true
  }
}
""" % (cls.cert_path, cls.http_port))
        cls.handshake = None
        deadline = time.monotonic() + 20
        while cls.handshake is None and cls.gw.proc.poll() is None and time.monotonic() < deadline:
            cls.handshake = cls.platform.events.wait(lambda e: e.get("event") == "handshake", timeout=0.5)
        cls.platform.send(cmd="certificate_validity", seconds=3600)

    @classmethod
    def tearDownClass(cls):
        if cls.gw.proc.poll() is None:
            cls.gw.proc.kill()
            cls.gw.proc.wait()
        cls.platform.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def gateway_output(self):
        return "\n--- gateway output ---\n" + self.gw.out.text()

    def test_10_handshake_with_metadata(self):
        hs = self.handshake
        self.assertIsNotNone(hs, self.gateway_output() + "\n--- platform ---\n" + self.platform.events.text())
        body = hs["body"]
        self.assertEqual(body["Service"], "tresk-secrets-gateway")
        self.assertTrue(body["AccessToken"].startswith("local-token-"), body)
        self.assertEqual(hs["resource"], {"id": "local-pool", "location": {
            "organization_id": self.platform.info["org"], "project_id": self.platform.info["project"]},
            "type": "quillmarn.secrets.gateway-pool"})
        meta = body["Meta"]
        self.assertEqual(meta.get("team"), "secrets")
        self.assertEqual(meta.get("Tresk-secrets-gateway_kept"), "kept")
        self.assertNotIn(PREFIX + "custom", meta)
        self.assertEqual(meta.get(PREFIX + "os"), "linux")
        self.assertEqual(meta.get(PREFIX + "hostname"), socket.gethostname())
        self.assertRegex(meta.get(PREFIX + "node_id", ""), r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        r = subprocess.run([GATEWAY, "--version"], capture_output=True, text=True)
        self.assertEqual(meta.get(PREFIX + "version"), (r.stdout + r.stderr).strip())
        self.assertIn("credential-provider", body["Capabilities"])
        self.assertIsNotNone(self.gw.wait_line("ignoring user metadata pair with restricted prefix"),
                             self.gateway_output())

    def test_11_platform_calls(self):
        events = self.platform.events
        token = events.wait(lambda e: e.get("event") == "api" and e["path"] == "/oauth2/token", timeout=1)
        self.assertEqual((token["status"], token["grant_type"], token["client_id"]),
                         (200, "client_credentials", "local-gateway-client"))
        who = events.wait(lambda e: e.get("event") == "api" and e["path"].startswith("/iam/"), timeout=1)
        self.assertEqual((who["method"], who["path"], who["status"]), ("GET", "/iam/2019-12-10/caller-identity", 200))
        cert = events.wait(lambda e: e.get("event") == "api" and e["path"].endswith("/certificate"), timeout=1)
        self.assertEqual((cert["status"], cert["org"], cert["project"], cert["pool"]),
                         (200, self.platform.info["org"], self.platform.info["project"], "local-pool"))

    def test_20_certificate_stored(self):
        with open(self.cert_path) as f:
            text = f.read()
        self.assertTrue(text.startswith("-----BEGIN PRIVATE KEY-----\n"), text[:60])
        self.assertEqual(text.count("-----BEGIN CERTIFICATE-----"), 2)
        self.assertEqual(os.stat(self.cert_path).st_mode & 0o077, 0)

    def test_30_health_endpoints(self):
        base = "http://127.0.0.1:%d" % self.http_port
        for method in ("GET", "POST", "PUT", "DELETE"):
            for path in ("/ready", "/liveness"):
                req = urllib.request.Request(base + path, method=method, data=b"" if method != "GET" else None)
                with urllib.request.urlopen(req, timeout=5) as r:
                    self.assertEqual((r.status, r.headers.get("Content-Type"), r.read()),
                                     (200, "application/json", b""), (method, path))
        for path in ("/", "/ready/", "/liveness/", "/other"):
            with self.assertRaises(urllib.error.HTTPError) as cm:
                urllib.request.urlopen(base + path, timeout=5)
            self.assertEqual(cm.exception.code, 404, path)

    def test_40_postgres_rotation_through_the_broker(self):
        port, admin = os.environ["TRESK_PG_PORT"], os.environ["TRESK_PG_ADMIN_DSN"]
        sfx = str(os.getpid())
        rotator, a, b = "gw_e2e_rot_" + sfx, "gw_e2e_a_" + sfx, "gw_e2e_b_" + sfx
        self.assertEqual(psql(admin, "CREATE ROLE %s LOGIN CREATEROLE PASSWORD 'rot-pw'" % rotator)[0], 0)
        psql(admin, "CREATE ROLE %s LOGIN PASSWORD 'a-old'" % a)
        psql(admin, "CREATE ROLE %s LOGIN PASSWORD 'b-old'" % b)
        self.addCleanup(lambda: [psql(admin, "DROP ROLE IF EXISTS " + r) for r in (a, b, rotator)])
        from google.protobuf import json_format, struct_pb2
        channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        provider = struct_pb2.Struct()
        provider.update({"connection_string": "host=127.0.0.1 port=%s dbname=postgres sslmode=disable user=%s "
                                              "password=rot-pw" % (port, rotator)})
        rotation = struct_pb2.Struct()
        rotation.update({"usernames": [a, b]})
        code, resp = unary("postgres", "Validate", pb.ValidateRequest(
            operation_id="op-1", provider_config=provider, credential_config=rotation), pb.ValidateResponse)
        self.assertEqual(code, "OK", resp)
        code, staged = unary("postgres", "Stage", pb.StageRequest(
            operation_id="op-1", provider_config=provider, credential_config=rotation), pb.StageResponse)
        self.assertEqual(code, "OK", staged)
        cs = json_format.ParseDict(staged["credentialSet"], pb.CredentialSet())
        values = staged["credentialSet"]["values"]
        self.assertEqual(values["username"], a)
        password = values["password"]
        code, resp = unary("postgres", "Commit", pb.CommitRequest(
            operation_id="op-1", provider_config=provider, credential_config=rotation, credential_set=cs),
            pb.CommitResponse)
        self.assertEqual(code, "OK", resp)
        code, resp = unary("postgres", "Test", pb.TestRequest(
            operation_id="op-1", provider_config=provider, credential_set=cs), pb.TestResponse)
        self.assertEqual((code, resp.get("active") if isinstance(resp, dict) else resp), ("OK", True))
        code, resp = unary("postgres", "Revoke", pb.RevokeRequest(
            operation_id="op-1", provider_config=provider, credential_set=cs), pb.RevokeResponse)
        self.assertEqual(code, "OK", resp)
        # The role's password really changed.
        login = "host=127.0.0.1 port=%s dbname=postgres sslmode=disable user=%s password=" % (port, a)
        self.assertEqual(psql(login + password, "SELECT current_user"), (0, a + "\n"))
        self.assertNotEqual(psql(login + "a-old", "SELECT current_user")[0], 0)

    def test_41_gitlab_validate(self):
        from google.protobuf import struct_pb2
        channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        cases = [({"access_token": {"token": "glpat-local"}}, "OK"), ({}, "INVALID_ARGUMENT")]
        for config, want in cases:
            provider = struct_pb2.Struct()
            provider.update(config)
            code, resp = unary("gitlab", "Validate", pb.ValidateRequest(operation_id="op-g", provider_config=provider),
                               pb.ValidateResponse)
            self.assertEqual(code, want, (config, resp))

    def test_45_schema_reflection_through_the_broker(self):
        sys.path.insert(0, os.path.join(HERE, "../../../internal/capabilities/credentialprovider/testdata"))
        from reflection_client import Reflector
        channel, _, _ = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        wanted = {
            SERVICE: "quillmarn/cloud/extensions/credentials/credentials.proto",
            "quillmarn.cloud.internal.iam.Principal": "quillmarn/cloud/internal/iam/iam.proto",
            "quillmarn.cloud.internal.secrets.SecretService": "quillmarn/cloud/internal/secrets/secrets.proto",
            "quillmarn.cloud.internal.secrets.Principal": "quillmarn/cloud/internal/secrets/principals.proto",
            "quillmarn.cloud.internal.iam.GroupsService": "quillmarn/cloud/internal/iam/groups.proto",
            "quillmarn.cloud.internal.iam.SigiletService.GetSigiletJWT": "quillmarn/cloud/internal/iam/sigilets.proto",
        }
        r = Reflector(channel)
        self.addCleanup(r.close)
        for symbol, file in wanted.items():
            code, files = r.query(file_containing_symbol=symbol)
            self.assertEqual(code, "OK", (symbol, files))
            self.assertEqual(files[0].name, file)
        pool = r.pool()
        service = pool.FindServiceByName(SERVICE)
        self.assertEqual([m.name for m in service.methods], ["Describe", "Validate", "Stage", "Commit", "Test", "Revoke"])
        self.assertEqual(service.FindMethodByName("Validate").input_type.full_name,
                         "quillmarn.cloud.extensions.credentials.ValidateRequest")
        self.assertIn("group_ids", pool.FindMessageTypeByName("quillmarn.cloud.internal.iam.Principal").fields_by_name)
        secrets = pool.FindServiceByName("quillmarn.cloud.internal.secrets.SecretService")
        self.assertEqual(len(secrets.methods), 143)
        self.assertEqual((secrets.methods[0].name, secrets.methods[-1].name), ("CreateApp", "ListProviders"))
        self.assertEqual(secrets.FindMethodByName("ExecuteSyncMigration").output_type.full_name, "google.api.HttpBody")
        groups = pool.FindServiceByName("quillmarn.cloud.internal.iam.GroupsService")
        self.assertEqual(len(groups.methods), 15)
        self.assertEqual(groups.methods[0].name, "CountGroupsForPrincipals")
        self.assertEqual(r.query(file_containing_symbol="quillmarn.cloud.internal.iam.Nothing")[0], "NOT_FOUND")

    def test_42_large_requests_through_the_broker(self):
        # Requests far beyond one stream window (256 KiB) travel under flow
        # control; the session stays up and later calls are served.
        from google.protobuf import struct_pb2
        channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        for size in (300 * 1024, 2 * 1024 * 1024):
            provider = struct_pb2.Struct()
            provider.update({"access_token": {"token": "glpat-local"}, "padding": "p" * size})
            code, resp = unary("gitlab", "Validate", pb.ValidateRequest(operation_id="op-big", provider_config=provider),
                               pb.ValidateResponse)
            self.assertIn(code, ("OK", "INVALID_ARGUMENT"), (size, resp))
        provider = struct_pb2.Struct()
        provider.update({"access_token": {"token": "glpat-local"}})
        code, resp = unary("gitlab", "Validate", pb.ValidateRequest(operation_id="op-small", provider_config=provider),
                           pb.ValidateResponse)
        self.assertEqual(code, "OK", resp)
        self.assertIsNone(self.gw.wait_line("receive window exceeded", timeout=0.1))

    def test_43_ordinary_calls_leave_the_multiplexer_quiet(self):
        # Each call on a connection of its own is a broker stream, opened and
        # closed the usual way; none leaves a frame for a stream that is
        # gone, so the multiplexer writes no line at all.
        from google.protobuf import struct_pb2
        start = self.gw.out.count()
        for i in range(5):
            channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
            provider = struct_pb2.Struct()
            provider.update({"access_token": {"token": "glpat-local"}})
            code, resp = unary("gitlab", "Validate", pb.ValidateRequest(operation_id="op-q%d" % i,
                                                                        provider_config=provider),
                               pb.ValidateResponse)
            channel.close()
            self.assertEqual(code, "OK", resp)
        time.sleep(0.5)  # late frames would be in by now
        self.assertIsNone(self.gw.wait_line("zwirlo:", timeout=0.1, start=start), self.gateway_output())

    def test_50_certificate_renewed_at_half_life(self):
        from cryptography import x509
        renewed = self.gw.wait_line("certificate at least half-expired, fetching new one", timeout=10)
        self.assertIsNotNone(renewed, self.gateway_output())
        certs = [e for e in self.platform.events.items if e.get("event") == "certificate"]
        second = self.platform.events.wait(
            lambda e: e.get("event") == "certificate" and e["serial"] != certs[0]["serial"], timeout=10)
        self.assertIsNotNone(second)
        # The certificate file follows the renewal.
        serial = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and serial != second["serial"]:
            with open(self.cert_path, "rb") as f:
                serial = x509.load_pem_x509_certificate(f.read().split(b"-----END PRIVATE KEY-----\n", 1)[1]).serial_number
            time.sleep(0.05)
        self.assertEqual(serial, second["serial"])
        # The capability server serves the new certificate.
        import ssl
        from google.protobuf import struct_pb2
        channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        provider = struct_pb2.Struct()
        provider.update({"access_token": {"token": "t"}})
        self.assertEqual(unary("gitlab", "Validate", pb.ValidateRequest(provider_config=provider),
                               pb.ValidateResponse)[0], "OK")
        with socket.create_connection(("127.0.0.1", self.platform.info["bridge_port"]), timeout=10) as raw:
            ctx = ssl.create_default_context(cadata=self.ca_pem.decode())
            ctx.set_alpn_protocols(["h2"])
            with ctx.wrap_socket(raw, server_hostname="gateway.tresk.local") as tls:
                served = x509.load_der_x509_certificate(tls.getpeercert(binary_form=True)).serial_number
        self.assertEqual(served, second["serial"])

    def test_60_broker_drop_and_reconnect(self):
        conns = [e["conn"] for e in self.platform.events.items if e.get("event") == "handshake"]
        mark = self.platform.events.count()
        self.assertEqual(self.platform.send(cmd="drop")["event"], "ok")
        again = self.platform.events.wait(lambda e: e.get("event") == "handshake" and e["conn"] not in conns,
                                          timeout=20, start=mark)
        self.assertIsNotNone(again, self.gateway_output())
        from google.protobuf import struct_pb2
        channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        provider = struct_pb2.Struct()
        provider.update({"access_token": {"token": "t"}})
        self.assertEqual(unary("gitlab", "Validate", pb.ValidateRequest(provider_config=provider),
                               pb.ValidateResponse)[0], "OK")

    def start_slow_validate(self, secret_id):
        """A Validate that waits on a database host that takes the connection
        and never speaks; returns the call's future once the gateway handles it."""
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        held = []

        def hold():
            while True:
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    return

        threading.Thread(target=hold, daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held])
        from google.protobuf import struct_pb2
        channel, pb, _ = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        provider = struct_pb2.Struct()
        provider.update({"connection_string": "host=127.0.0.1 port=%d dbname=postgres sslmode=disable user=u "
                                              "password=p" % silent.getsockname()[1]})
        call = channel.unary_unary("/%s/Validate" % SERVICE, request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=pb.ValidateResponse.FromString)
        mark = self.gw.out.count()
        future = call.future(pb.ValidateRequest(operation_id="op-slow", provider_config=provider),
                             metadata=[("provider_type", "postgres"), ("secret_id", secret_id)], timeout=60)
        self.addCleanup(future.cancel)
        started = self.gw.wait_line("provider_type=postgres secret_id=" + secret_id, timeout=15, start=mark)
        self.assertIsNotNone(started, self.gateway_output())
        time.sleep(0.3)
        return future, mark

    def assert_call_given_up(self, secret_id, mark, since):
        line = self.gw.out.wait(lambda l: "rpc cancelled" in l and secret_id in l, timeout=10, start=mark)
        self.assertIsNotNone(line, self.gateway_output())
        self.assertLess(time.monotonic() - since, 5)
        self.assertIn("context canceled", line)
        self.assertIsNotNone(self.gw.out.wait(lambda l: "Validate error" in l and secret_id in l, timeout=5,
                                              start=mark), self.gateway_output())

    def assert_serves_gitlab(self):
        from google.protobuf import struct_pb2
        channel, pb, unary = lifecycle_client(self.platform.info["bridge_port"], self.ca_pem)
        self.addCleanup(channel.close)
        gitlab = struct_pb2.Struct()
        gitlab.update({"access_token": {"token": "t"}})
        self.assertEqual(unary("gitlab", "Validate", pb.ValidateRequest(provider_config=gitlab),
                               pb.ValidateResponse)[0], "OK")

    def test_61_session_drop_cancels_a_slow_call(self):
        future, mark = self.start_slow_validate("sec-slow")
        conns = [e["conn"] for e in self.platform.events.items if e.get("event") == "handshake"]
        pmark = self.platform.events.count()
        dropped_at = time.monotonic()
        self.assertEqual(self.platform.send(cmd="drop")["event"], "ok")
        # The gateway gives the call up at once and says so.
        self.assert_call_given_up("sec-slow", mark, dropped_at)
        self.assertIsNotNone(future.exception(timeout=10))
        # It is back in the pool and serves the next call.
        again = self.platform.events.wait(lambda e: e.get("event") == "handshake" and e["conn"] not in conns,
                                          timeout=20, start=pmark)
        self.assertIsNotNone(again, self.gateway_output())
        self.assert_serves_gitlab()

    def test_62_stream_reset_cancels_a_slow_call(self):
        future, mark = self.start_slow_validate("sec-reset")
        reset_at = time.monotonic()
        self.assertEqual(self.platform.send(cmd="reset_bridges")["event"], "ok")
        self.assert_call_given_up("sec-reset", mark, reset_at)
        future.cancel()
        self.assert_serves_gitlab()

    def test_70_renewal_failure_is_retried_later(self):
        # A second gateway with a short certificate whose renewal meets a failing secrets API.
        self.platform.send(cmd="certificate_validity", seconds=4)
        mark = self.platform.events.count()
        gw = Gateway(self.work, self.platform, "b")
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        first = self.platform.events.wait(lambda e: e.get("event") == "certificate", timeout=15, start=mark)
        self.assertIsNotNone(first, gw.out.text())
        self.platform.send(cmd="certificate_validity", seconds=3600)
        self.platform.send(cmd="fail_certificate", n=1)
        line = gw.wait_line("error fetching new certificate, will retry in 1h", timeout=10)
        self.assertIsNotNone(line, gw.out.text())
        self.assertIn("certificate authority unavailable", line)
        self.assertIsNone(gw.proc.poll())
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.finish(), 1)

    def test_80_start_up_failures(self):
        project = self.platform.info["project"]
        cases = [
            ("no resource name", {"resource": ""}, "no resource name provided, but it is required"),
            ("other resource kind", {"resource": "secrets/project/%s/app/x" % project},
             "failed to parse resource: resource name must be of the format "
             "secrets/project/<project-id>/gateway-pool/<gateway-pool-name>"),
            ("missing credential file", {"cred_file": False}, "failed to configure QORV sdk: "),
        ]
        for i, (name, kw, want) in enumerate(cases):
            gw = Gateway(self.work, self.platform, "fail%d" % i, **kw)
            status = gw.finish()
            gw.out.thread.join(5)
            self.assertEqual(status, 1, name)
            self.assertIn(want, gw.out.text(), name)
            self.assertIn("exiting with error", gw.out.text(), name)
        self.assertIn("cred_file.json", gw.out.text())

    def test_81_settings_are_reported_as_given(self):
        # A health port out of range is named as configured.
        for port in ("70000", "-5", "1099511627776"):
            gw = Gateway(self.work, self.platform, "port" + port.replace("-", "m"),
                         config="gateway {\n  http_port = %s\n}\n" % port)
            status = gw.finish(timeout=30)
            gw.out.thread.join(5)
            self.assertEqual(status, 1, gw.out.text())
            self.assertIn("listen tcp: address %s: invalid port" % port, gw.out.text())
        # A cert_path that is a directory cannot be read, and the fetched key
        # is not left beside it when the rename fails.
        cert_dir = os.path.join(self.work, "cert-dir")
        os.makedirs(cert_dir)
        gw = Gateway(self.work, self.platform, "certdir", config='gateway {\n  cert_path = "%s"\n}\n' % cert_dir)
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        line = gw.wait_line("error reading certificate, fetching one", timeout=20)
        self.assertIsNotNone(line, gw.out.text())
        self.assertIn("Is a directory", line)
        self.assertIsNotNone(gw.wait_line("failed to rename new x509 certificate", timeout=20), gw.out.text())
        self.assertFalse(os.path.exists(cert_dir + ".tmp"))
        self.assertNotIn("error parsing certificate", gw.out.text())
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.finish(), 1)

    def test_83_refused_cached_token_is_replaced(self):
        # A token cache left by an earlier platform: its token is not expired,
        # and this platform answers 401 to it. The gateway drops it, fetches a
        # new one and starts.
        mark = self.platform.events.count()
        home = os.path.join(self.work, "stale", "home")
        os.makedirs(os.path.join(home, ".config", "qorv"))
        expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        with open(os.path.join(home, ".config", "qorv", "creds-cache.json"), "w") as f:
            json.dump({"service-principals": {"local-gateway-client": {
                "access_token": "token-of-an-earlier-platform", "access_token_expiry": expiry}}}, f)
        gw = Gateway(self.work, self.platform, "stale")
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        hs = self.platform.events.wait(lambda e: e.get("event") == "handshake", timeout=20, start=mark)
        self.assertIsNotNone(hs, gw.out.text())
        self.assertNotEqual(hs["body"]["AccessToken"], "token-of-an-earlier-platform")
        refused = self.platform.events.wait(lambda e: e.get("event") == "api" and e["path"].startswith("/iam/")
                                            and e["status"] == 401, timeout=1, start=mark)
        self.assertIsNotNone(refused)
        with open(os.path.join(home, ".config", "qorv", "creds-cache.json")) as f:
            cached = json.load(f)["service-principals"]["local-gateway-client"]["access_token"]
        self.assertEqual(cached, hs["body"]["AccessToken"])
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.finish(), 1)

    def test_84_ctrl_c_ends_a_dripping_fetch(self):
        # A token answer dripped at ~3 B/s (above any stall limit) at start-up,
        # and a certificate answer dripped during a renewal: Ctrl-C ends each
        # within seconds.
        for path in ("token", "certificate"):
            mark = self.platform.events.count()
            if path == "certificate":
                # Renewed after 4 s: time to make the renewal's answer drip.
                self.platform.send(cmd="certificate_validity", seconds=8)
            else:
                self.platform.send(cmd="hostile", path="token", body="drip", n=1, interval=0.3)
            gw = Gateway(self.work, self.platform, "drip-" + path)
            self.addCleanup(lambda gw=gw: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
            if path == "certificate":
                first = self.platform.events.wait(lambda e: e.get("event") == "certificate", timeout=20, start=mark)
                self.assertIsNotNone(first, gw.out.text())
                self.platform.send(cmd="certificate_validity", seconds=3600)
                self.platform.send(cmd="hostile", path="certificate", body="drip", n=1, interval=0.3)
                self.assertIsNotNone(gw.wait_line("certificate at least half-expired, fetching new one", timeout=15),
                                     gw.out.text())
            drip = self.platform.events.wait(lambda e: e.get("event") == "api" and e.get("hostile") == "drip",
                                             timeout=20, start=mark)
            self.assertIsNotNone(drip, gw.out.text())
            time.sleep(1)
            self.assertIsNone(gw.proc.poll(), gw.out.text())
            stopped_at = time.monotonic()
            gw.proc.send_signal(signal.SIGINT)
            status = gw.finish(timeout=30)
            self.assertEqual(status, 1, path + "\n" + gw.out.text())
            self.assertLess(time.monotonic() - stopped_at, 10, path + "\n" + gw.out.text())

    def test_85_ctrl_c_ends_the_browser_login(self):
        # No credential file: the gateway asks for a browser login, whose
        # callback listens on port 8443.
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 8443))
        except OSError:
            self.skipTest("port 8443 is taken")
        finally:
            probe.close()
        gw = Gateway(self.work, self.platform, "login", cred_file=False, extra_env={"QORV_CRED_FILE": ""})
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        self.assertIsNotNone(gw.wait_line("Please continue the login in the web browser", timeout=15), gw.out.text())
        time.sleep(0.3)
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.finish(timeout=10), 1, gw.out.text())
        gw.out.thread.join(5)
        self.assertIn("failed to get org ID: failed to get new token: interrupted", gw.out.text())

    def api_calls(self, path, start):
        return [e for e in self.platform.events.items[start:] if e.get("event") == "api" and e["path"] == path]

    def test_86_ca_files_are_read_by_the_gateway(self):
        # SSL_CERT_FILE naming a FIFO: the start ends at once naming it,
        # before any request (it used to wait in the TLS library's open, deaf
        # to Ctrl-C). Should it wait after all, Ctrl-C must end it.
        fifo = os.path.join(self.work, "ca.fifo")
        os.mkfifo(fifo)
        mark = self.platform.events.count()
        gw = Gateway(self.work, self.platform, "ca-fifo", extra_env={"SSL_CERT_FILE": fifo})
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        status = gw.finish(timeout=10)
        if status is None:
            gw.proc.send_signal(signal.SIGINT)
            self.fail("still running 10 s after the start; Ctrl-C %s" %
                      ("ended it" if gw.finish(timeout=10) is not None else "did not end it either"))
        gw.out.thread.join(5)
        self.assertEqual(status, 1, gw.out.text())
        self.assertIn("exiting with error", gw.out.text())
        self.assertIn("trusted certificates from SSL_CERT_FILE: open %s: not a regular file" % fifo, gw.out.text())
        self.assertEqual(self.api_calls("/oauth2/token", mark), [])
        # The platform's CA under its hashed name in SSL_CERT_DIR, beside a
        # FIFO that is no certificate name: the gateway starts, and Ctrl-C
        # stops it.
        hashed = os.path.join(self.work, "hashed")
        os.makedirs(hashed)
        name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", os.path.join(self.platform.dir, "ca.crt")],
                              capture_output=True, text=True, check=True).stdout.strip()
        shutil.copy(os.path.join(self.platform.dir, "ca.crt"), os.path.join(hashed, name + ".0"))
        os.mkfifo(os.path.join(hashed, "notes.fifo"))
        mark = self.platform.events.count()
        gw = Gateway(self.work, self.platform, "ca-dir", extra_env={"SSL_CERT_FILE": "", "SSL_CERT_DIR": hashed})
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        hs = self.platform.events.wait(lambda e: e.get("event") == "handshake", timeout=20, start=mark)
        self.assertIsNotNone(hs, gw.out.text())
        stopped_at = time.monotonic()
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.finish(timeout=10), 1, gw.out.text())
        self.assertLess(time.monotonic() - stopped_at, 10)

    def test_87_refused_token_in_an_unwritable_cache(self):
        # A token cache that cannot be written (an immutable directory, or
        # the nearest equivalent here) holding a token this platform refuses:
        # every start drops it in memory, fetches one new token and starts.
        home = os.path.join(self.work, "frozen", "home")
        qorv = os.path.join(home, ".config", "qorv")
        os.makedirs(qorv)
        expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        with open(os.path.join(qorv, "creds-cache.json"), "w") as f:
            json.dump({"service-principals": {"local-gateway-client": {
                "access_token": "token-of-an-earlier-platform", "access_token_expiry": expiry}}}, f)
        with open(os.path.join(qorv, "cred_file.json"), "w") as f:
            json.dump({"scheme": "service_principal_creds",
                       "oauth": {"client_id": "local-gateway-client", "client_secret": "local-gateway-secret"}}, f)
        preexec = None
        if subprocess.run(["chattr", "+i", qorv], capture_output=True).returncode == 0:
            self.addCleanup(lambda: subprocess.run(["chattr", "-i", qorv], capture_output=True))
        elif os.geteuid() != 0:
            os.chmod(qorv, 0o555)
            self.addCleanup(lambda: os.chmod(qorv, 0o755))
        else:
            import resource

            def preexec():  # every write of a file fails (the gateway ignores SIGXFSZ)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))
        for start in (1, 2):
            mark = self.platform.events.count()
            gw = Gateway(self.work, self.platform, "frozen", cred_file=False, preexec=preexec)
            self.addCleanup(lambda gw=gw: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
            hs = self.platform.events.wait(lambda e: e.get("event") == "handshake", timeout=20, start=mark)
            self.assertIsNotNone(hs, "start %d\n%s" % (start, gw.out.text()))
            self.assertNotEqual(hs["body"]["AccessToken"], "token-of-an-earlier-platform")
            self.assertEqual(len(self.api_calls("/oauth2/token", mark)), 1, gw.out.text())
            self.assertIn("failed to write credentials to cache", gw.out.text())
            gw.proc.send_signal(signal.SIGINT)
            self.assertEqual(gw.finish(), 1, gw.out.text())
        with open(os.path.join(qorv, "creds-cache.json")) as f:
            cached = json.load(f)["service-principals"]["local-gateway-client"]["access_token"]
        self.assertEqual(cached, "token-of-an-earlier-platform")

    def test_88_certificate_write_failing_part_way(self):
        # A file-size limit of 200 bytes stops the certificate write in the
        # key: the gateway warns, serves the fetched certificate, and leaves
        # no part of the key behind.
        import resource
        cert_dir = os.path.join(self.work, "limited-certs")
        os.makedirs(cert_dir)
        cert_path = os.path.join(cert_dir, "gateway.pem")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))
        mark = self.platform.events.count()
        gw = Gateway(self.work, self.platform, "limited", config='gateway {\n  cert_path = "%s"\n}\n' % cert_path,
                     preexec=limit)
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        line = gw.wait_line("failed to persist new x509 certificate", timeout=20)
        self.assertIsNotNone(line, gw.out.text())
        self.assertIn("write %s.tmp: File too large" % cert_path, line)
        self.assertEqual(os.listdir(cert_dir), [])
        hs = self.platform.events.wait(lambda e: e.get("event") == "handshake", timeout=20, start=mark)
        self.assertIsNotNone(hs, gw.out.text())
        self.assertIsNone(gw.proc.poll(), gw.out.text())
        gw.proc.send_signal(signal.SIGINT)
        self.assertEqual(gw.finish(), 1, gw.out.text())

    def test_89_poll_strategy_that_would_end_grpc(self):
        # gRPC aborts on a polling engine it does not have, once the
        # capability server starts; the gateway refuses it first.
        mark = self.platform.events.count()
        gw = Gateway(self.work, self.platform, "bogus-poller", extra_env={"GRPC_POLL_STRATEGY": "bogus"})
        self.addCleanup(lambda: gw.proc.poll() is None and (gw.proc.kill(), gw.proc.wait()))
        status = gw.finish(timeout=20)
        gw.out.thread.join(5)
        self.assertEqual(status, 1, gw.out.text())
        self.assertIn('error="invalid GRPC_POLL_STRATEGY \\"bogus\\": it names no polling engine', gw.out.text())
        self.assertEqual(self.api_calls("/oauth2/token", mark), [])

    def test_90_interrupt_stops_everything(self):
        gw = self.gw
        self.assertIsNone(gw.proc.poll(), self.gateway_output())
        gw.proc.send_signal(signal.SIGINT)
        status = gw.finish(timeout=20)
        gw.out.thread.join(5)
        self.assertEqual(status, 1, self.gateway_output())
        self.assertIn("stopping gateway due to error: received signal interrupt", gw.out.text())
        # No process of this run is left, and the health port is closed.
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        cmdline = f.read()
                    self.assertFalse(GATEWAY.encode() in cmdline and self.work.encode() in cmdline,
                                     "process %s left behind" % pid)
                except OSError:
                    pass
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.http_port), timeout=2).close()
        self.assertIsNotNone(self.platform.events.wait(lambda e: e.get("event") == "closed", timeout=5))


if __name__ == "__main__":
    if not GATEWAY or not GEN:
        print(__doc__)
        sys.exit(2)
    if not os.environ.get("TRESK_PG_PORT") or not os.environ.get("TRESK_PG_ADMIN_DSN"):
        print("TRESK_PG_PORT / TRESK_PG_ADMIN_DSN not set; skipping")
        sys.exit(SKIP)
    prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    sys.exit(0 if prog.result.wasSuccessful() else 1)
