#!/usr/bin/python3
"""What one hostile answer from an outside API costs the real gateway process:
its peak resident memory and the longest line it writes to its log.

usage: hostile_bench.py <gateway binary> <generated python dir>
         [--no-drip] [--drip-interval S] [--window S] [--road start-up|provider] [-v]

The answers are those of hostile_answers.py (the same set the transport
tests use, httptest::HostileAnswers()): 20 MiB of "[", 60,000 "[", a 400 with
20 MiB of "e", and a body dripped a byte every few seconds, which the
gateway's transports end once it moves less than 1 B/s for 30 s (about half
a minute per row: --no-drip leaves these rows out).

Two roads:

  start-up  a fresh gateway against platform.py (the "hostile" command) for
            each of the token endpoint, the caller-identity API and the
            certificate operation. A start-up failure ends the gateway (exit
            status 1); one still running after --window seconds is stopped.
            Peak memory is the program's own maximum resident set, from GNU
            time's report (a child of this Python process would carry the
            interpreter's pages in its ru_maxrss), and the last VmHWM read.
  provider  one gateway, fully started (broker session up), serves a "gcp"
            Validate through the platform's bridge port. The service-account
            key file sets token_uri to a public literal address; the gateway
            runs with http_proxy/https_proxy pointing at a proxy of this
            script on 127.0.0.1 (the outbound guard checks the destination,
            not the operator's proxy), and the proxy answers the token request
            itself. Loopback names never go through that proxy, so the
            platform calls still go direct. The peak resident memory of each
            call is VmHWM, reset before the call (clear_refs 5); the baseline
            is VmHWM over a few idle seconds. A first call answered with a
            good token shows the road works (Validate OK).

Targets: under 256 MB for any single answer, no log line over 16 KiB. The
script prints one table and exits 1 when a row misses a target or the road
could not be run.
"""
import argparse
import json
import os
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

import e2e_test
import hostile_answers

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = "quillmarn.cloud.extensions.credentials.CredentialLifecycleService"
GNU_TIME = "/usr/bin/time"
RSS_TARGET_MB = 256
LINE_TARGET = 16 * 1024
TOKEN_URI = "http://8.8.8.8/token"


def proc_status(pid, key):
    """A "kB" field of /proc/<pid>/status in kB, or None once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def reset_peak(pid):
    """Sets VmHWM back to the current resident set."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def since(out, mark=0):
    """The lines of out (an e2e_test.Lines) from the mark-th on."""
    with out.cond:
        return out.items[mark:]


def longest(out, mark=0):
    """The length in bytes of the longest of those lines."""
    return max([len(line.encode()) for line in since(out, mark)] or [0])


class Platform(e2e_test.Platform):
    """platform.py as a child (the end-to-end test's), whose commands must be taken."""

    def count(self):
        return self.events.count()

    def wait(self, pred, timeout, start=0):
        return self.events.wait(pred, timeout=timeout, start=start)

    def send(self, **cmd):
        ev = super().send(**cmd)
        if not ev or ev["event"] != "ok":
            raise RuntimeError("platform refused %s: %s" % (cmd, ev))


class Gateway(e2e_test.Gateway):
    """The gateway program under GNU time (which reports its maximum resident
    set into a file), its output collected line by line."""

    def __init__(self, binary, work, platform, name, extra_env=None):
        d = os.path.join(work, name)
        self.rss_file = os.path.join(d, "maxrss")
        self.started = time.monotonic()
        super().__init__(work, platform, name,
                         resource="secrets/project/%s/gateway-pool/hostile-pool" % platform.info["project"],
                         config='gateway {\n  cert_path = "%s"\n}\n' % os.path.join(d, "gateway.pem"),
                         extra_env=extra_env, binary=binary, wrap=(GNU_TIME, "-f", "%M", "-o", self.rss_file))
        self.timer = self.proc
        self.pid = self.child_pid()
        self.hwm_kb = 0

    def child_pid(self):
        path = "/proc/%d/task/%d/children" % (self.timer.pid, self.timer.pid)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
            except OSError:
                pass
            if self.timer.poll() is not None:
                break
            time.sleep(0.005)
        raise RuntimeError("the gateway did not start under %s" % GNU_TIME)

    def hwm(self):
        """VmHWM now in kB (kept as the last value seen while it runs)."""
        v = proc_status(self.pid, "VmHWM")
        if v is not None:
            self.hwm_kb = v
        return v

    def watch(self, window):
        """Samples VmHWM until the gateway ends or window seconds passed;
        True when it ended by itself."""
        deadline = time.monotonic() + window
        while time.monotonic() < deadline:
            if self.timer.poll() is not None:
                return True
            self.hwm()
            time.sleep(0.01)
        return self.timer.poll() is not None

    def stop(self):
        if self.timer.poll() is None:
            try:
                os.kill(self.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            try:
                self.timer.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.timer.wait()
        self.out.thread.join(5)

    def max_rss_kb(self):
        """The gateway's maximum resident set over its whole life, in kB."""
        try:
            with open(self.rss_file) as f:
                text = f.read().split()
            # GNU time writes "Command exited with non-zero status N" first.
            return max(int(text[-1]), self.hwm_kb)
        except (OSError, ValueError, IndexError):
            return self.hwm_kb

    def exit_status(self):
        """The gateway's exit status as GNU time reports it."""
        try:
            with open(self.rss_file) as f:
                first = f.readline()
            if first.startswith("Command exited with non-zero status"):
                return int(first.split()[-1])
            if first.startswith("Command terminated by signal"):
                return -int(first.split()[-1])
        except (OSError, ValueError):
            pass
        return self.timer.returncode

    def error_text(self, mark=0):
        """The text of the exit error: the "exiting with error" line's error
        value and its continuation lines, joined."""
        lines = since(self.out, mark)
        for i, line in enumerate(lines):
            if "exiting with error" in line:
                text = line.split(" error=", 1)[1] if " error=" in line else ""
                for more in lines[i + 1:]:
                    if not more.startswith(" "):
                        break
                    text += " " + more.strip()
                return text.strip()
        return ""


def logged_cause(lines):
    """The error value of the first error line that is not the call's own
    status, as the gateway logged it."""
    for line in lines:
        if "[ERROR]" in line and " error=" in line:
            value = line.split(" error=", 1)[1]
            if not value.startswith('"rpc error:'):
                return value
    return ""


def cut(text, n=200):
    """text on one line, at most n characters: the middle gives way, since an
    error chain ends with its cause."""
    text = " ".join(str(text).split())
    if len(text) <= n:
        return text
    head = n * 2 // 5
    return text[:head] + " ... " + text[len(text) - (n - head - 5):]


# -- start-up road ------------------------------------------------------------

PLATFORM_PATHS = {"token": "POST /oauth2/token", "identity": "GET /iam/2019-12-10/caller-identity",
                  "certificate": "GET .../gateway-pools/{g}/certificate"}
EVENT_PATHS = {"token": lambda p: p == "/oauth2/token", "identity": lambda p: p.startswith("/iam/"),
               "certificate": lambda p: p.endswith("/certificate")}


def start_up_road(args, work, platform, bodies):
    rows = []
    for path in ("token", "identity", "certificate"):
        for body in bodies:
            mark = platform.count()
            platform.send(cmd="hostile", path=path, body=body, n=1, interval=args.drip_interval)
            gw = Gateway(args.gateway, work, platform, "start-%s-%s" % (path, body))
            ended = gw.watch(args.window)
            took = time.monotonic() - gw.started
            gw.stop()
            answered = platform.wait(lambda e: e.get("event") == "api" and e.get("hostile") == body
                                     and EVENT_PATHS[path](e.get("path", "")), 5, start=mark)
            platform.send(cmd="hostile", path=path, body=body, n=0)
            drip = None
            if answered and body == "drip":
                # The platform notices the hang-up on its next byte or two.
                drip = platform.wait(lambda e: e.get("event") == "drip" and EVENT_PATHS[path](e.get("path", "")),
                                     3 * args.drip_interval + 5, start=mark)
            if not answered:
                outcome = "the hostile answer was never asked for"
            elif ended:
                outcome = "exit %s after %.2f s: %s" % (gw.exit_status(), took, gw.error_text())
            else:
                outcome = "still running after %.0f s, stopped: last line: %s" % (
                    args.window, (since(gw.out) or [""])[-1])
            if drip:
                outcome += " [dripped %d bytes over %.1f s]" % (drip["dripped"], drip["seconds"])
            rows.append({"road": "start-up", "endpoint": PLATFORM_PATHS[path], "answer": body,
                         "outcome": outcome, "rss_mb": gw.max_rss_kb() / 1024.0, "line": longest(gw.out),
                         "ok": bool(answered)})
            print("  start-up %-11s %-8s %.1f s" % (path, body, took), file=sys.stderr, flush=True)
    return rows


# -- provider road ------------------------------------------------------------

class Proxy(socketserver.ThreadingTCPServer):
    """An HTTP proxy on 127.0.0.1 that tunnels nothing: after "CONNECT" it
    answers the request sent through the tunnel itself (and a plain proxied
    request the same way), with the answer set in `answer`."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.lock = threading.Lock()
        self.answer = None  # "token" (a good one), a hostile body name, or None (502)
        self.drip_interval = 3.0
        self.seen = []  # {"connect": "host:port"|None, "request": "POST /token HTTP/1.1", "host": ...}
        self.drips = []  # (bytes sent, seconds)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def requests(self):
        with self.lock:
            return list(self.seen)


class ProxyHandler(socketserver.StreamRequestHandler):
    def head(self):
        lines = []
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return None
            if line in (b"\r\n", b"\n"):
                return lines
            lines.append(line.decode("latin-1").rstrip("\r\n"))

    def handle(self):
        srv = self.server
        head = self.head()
        if not head:
            return
        connect = None
        if head[0].startswith("CONNECT "):
            connect = head[0].split()[1]
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            head = self.head()
            if not head:
                return
        headers = {}
        for h in head[1:]:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length") or 0)
        if n:
            self.rfile.read(n)
        with srv.lock:
            srv.seen.append({"connect": connect, "request": head[0], "host": headers.get("host")})
            answer = srv.answer
        try:
            self.respond(answer)
        except OSError:
            pass

    def respond(self, answer):
        srv = self.server
        if answer is None:
            return self.send(502, b"no answer set")
        if answer == "token":
            return self.send(200, json.dumps({"access_token": "ya29.local", "token_type": "Bearer",
                                              "expires_in": 3600}).encode())
        status, data = hostile_answers.answer(answer)
        if data is not None:
            return self.send(status, data)
        self.wfile.write(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                          "Connection: close\r\n\r\n" % hostile_answers.DRIP_LENGTH).encode())
        self.wfile.flush()
        dripped = hostile_answers.drip(self.wfile, srv.drip_interval)
        with srv.lock:
            srv.drips.append(dripped)

    def send(self, status, data):
        reason = {200: "OK", 400: "Bad Request", 502: "Bad Gateway"}[status]
        self.wfile.write(("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                          "Connection: close\r\n\r\n" % (status, reason, len(data))).encode())
        self.wfile.write(data)
        self.wfile.flush()


def rsa_key_pem():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def provider_road(args, work, platform, bodies):
    import grpc
    sys.path.insert(0, args.gen)
    from google.protobuf import struct_pb2
    from quillmarn.cloud.extensions.credentials import credentials_pb2 as pb

    proxy = Proxy()
    proxy.drip_interval = args.drip_interval
    proxy_url = "http://127.0.0.1:%d" % proxy.port
    gw = Gateway(args.gateway, work, platform, "provider",
                 extra_env={"http_proxy": proxy_url, "https_proxy": proxy_url})
    rows = []

    def failed(outcome):
        rows.append({"road": "provider", "endpoint": "gcp Validate", "answer": "-", "outcome": outcome,
                     "rss_mb": gw.max_rss_kb() / 1024.0, "line": longest(gw.out), "ok": False})
        return rows

    try:
        if gw.wait_line("released start-up memory", timeout=30) is None:
            gw.stop()
            return failed("the gateway did not start: " + gw.error_text())
        time.sleep(1)
        rest_kb = proc_status(gw.pid, "VmRSS")
        with open(os.path.join(platform.dir, "ca.crt"), "rb") as f:
            ca = f.read()
        channel = grpc.secure_channel("127.0.0.1:%d" % platform.info["bridge_port"],
                                      grpc.ssl_channel_credentials(root_certificates=ca),
                                      options=[("grpc.ssl_target_name_override", "gateway.tresk.local")])
        grpc.channel_ready_future(channel).result(timeout=15)
        validate = channel.unary_unary("/%s/Validate" % SERVICE, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=pb.ValidateResponse.FromString)
        key_pem = rsa_key_pem()

        # Baseline: the gateway at rest, start-up memory handed back, the
        # caller's channel open.
        time.sleep(1)
        reset_peak(gw.pid)
        time.sleep(2)
        base_kb = gw.hwm()
        rows.append({"road": "provider", "endpoint": "(at rest)", "answer": "-",
                     "outcome": "baseline: VmHWM over 2 idle s with the caller's channel open (VmRSS %.1f MB "
                                "before it was opened)" % (rest_kb / 1024.0),
                     "rss_mb": base_kb / 1024.0, "line": longest(gw.out), "ok": True})

        for i, answer in enumerate(["token"] + list(bodies)):
            key_file = {"type": "service_account", "project_id": "proj", "private_key_id": "hostile-%d" % i,
                        "private_key": key_pem, "client_email": "integration@proj.iam.gserviceaccount.com",
                        "token_uri": TOKEN_URI}
            provider = struct_pb2.Struct()
            provider.update({"service_account_key": {"credentials": json.dumps(key_file)}})
            seen_before = len(proxy.requests())
            drips_before = len(proxy.drips)
            mark = gw.out.count()
            with proxy.lock:
                proxy.answer = answer
            reset_peak(gw.pid)
            started = time.monotonic()
            try:
                validate(pb.ValidateRequest(operation_id="op-hostile-%d" % i, provider_config=provider),
                         metadata=[("provider_type", "gcp"), ("secret_id", "sec-hostile"), ("version_id", "v-1")],
                         timeout=args.window)
                code, details = "OK", ""
            except grpc.RpcError as e:
                code, details = e.code().name, e.details() or ""
            took = time.monotonic() - started
            time.sleep(0.3)  # the call's last log lines
            peak_kb = gw.hwm()
            with proxy.lock:
                proxy.answer = None
            seen = proxy.requests()[seen_before:]
            through = [s for s in seen if s["request"].startswith("POST /token")]
            if not through:
                reached = "NOT through the proxy (it saw %s)" % (seen or "nothing")
            else:
                reached = "via proxy %s" % ("CONNECT " + through[0]["connect"] if through[0]["connect"]
                                            else "plain request")
            outcome = "%s after %.2f s, %s; message (%d chars): %s" % (code, took, reached, len(details), details)
            cause = logged_cause(since(gw.out, mark))
            if cause:
                outcome += "; log: " + cause
            deadline = time.monotonic() + 3 * args.drip_interval + 5
            while answer == "drip" and len(proxy.drips) == drips_before and time.monotonic() < deadline:
                time.sleep(0.1)  # the proxy notices the hang-up on its next byte
            if answer == "drip" and len(proxy.drips) > drips_before:
                sent, secs = proxy.drips[-1]
                outcome += " [dripped %d bytes over %.1f s]" % (sent, secs)
            sane = bool(through) and len(details) <= 1024 and (code == "OK") == (answer == "token")
            rows.append({"road": "provider", "endpoint": "gcp Validate, token_uri " + TOKEN_URI,
                         "answer": "good token" if answer == "token" else answer, "outcome": outcome,
                         "rss_mb": peak_kb / 1024.0, "line": longest(gw.out, mark), "ok": sane})
            print("  provider %-8s %.1f s" % (answer, took), file=sys.stderr, flush=True)
        channel.close()
    finally:
        gw.stop()
        proxy.shutdown()
    rows.append({"road": "provider", "endpoint": "(whole run)", "answer": "-",
                 "outcome": "maximum resident set over the gateway's life, start-up included (stopped "
                            "with SIGINT: exit %s)" % gw.exit_status(),
                 "rss_mb": gw.max_rss_kb() / 1024.0, "line": longest(gw.out), "ok": True})
    return rows


def print_table(rows):
    heads = ("road", "endpoint", "answer", "outcome", "peak RSS MB", "longest line B", "")
    cells = []
    for r in rows:
        miss = []
        if r["rss_mb"] >= RSS_TARGET_MB:
            miss.append("RSS over %d MB" % RSS_TARGET_MB)
        if r["line"] > LINE_TARGET:
            miss.append("line over 16 KiB")
        if not r["ok"]:
            miss.append("check outcome")
        r["miss"] = miss
        cells.append((r["road"], r["endpoint"], r["answer"], cut(r["outcome"]), "%.1f" % r["rss_mb"],
                      str(r["line"]), "; ".join(miss) or "ok"))
    widths = [max(len(str(c[i])) for c in cells + [heads]) for i in range(len(heads))]
    fmt = " | ".join("%%-%ds" % w for w in widths)
    print(fmt % heads)
    print("-+-".join("-" * w for w in widths))
    for c in cells:
        print(fmt % c)


def main():
    ap = argparse.ArgumentParser(usage="hostile_bench.py <gateway binary> <generated python dir> [options]")
    ap.add_argument("gateway")
    ap.add_argument("gen")
    ap.add_argument("--no-drip", action="store_true", help="leave out the dripping answers (30 s or more each)")
    ap.add_argument("--drip-interval", type=float, default=3.0, help="seconds between dripped bytes")
    ap.add_argument("--window", type=float, default=75.0,
                    help="longest wait for one start-up or one call, in seconds")
    ap.add_argument("-v", "--verbose", action="store_true", help="also print each outcome at up to 2000 characters")
    ap.add_argument("--road", choices=("all", "start-up", "provider"), default="all")
    args = ap.parse_args()
    args.gateway = os.path.abspath(args.gateway)
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit("%s (GNU time) is needed to read the gateway's maximum resident set" % GNU_TIME)
    bodies = [b for b in hostile_answers.BODIES if not (args.no_drip and b == "drip")]
    work = tempfile.mkdtemp(prefix="tresk-hostile-")
    platform = Platform(work)
    rows = []
    try:
        if args.road in ("all", "start-up"):
            rows += start_up_road(args, work, platform, bodies)
        if args.road in ("all", "provider"):
            rows += provider_road(args, work, platform, bodies)
    finally:
        platform.stop()
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows)
    if args.verbose:
        print()
        for r in rows:
            print("%s | %s | %s:\n  %s" % (r["road"], r["endpoint"], r["answer"], cut(r["outcome"], 2000)))
    sys.exit(1 if any(r["miss"] for r in rows) else 0)


if __name__ == "__main__":
    main()
