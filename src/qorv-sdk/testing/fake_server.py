# A programmable HTTP(S) server on 127.0.0.1 for tests of the platform clients.
#
#   fake_server.py <certfile or -> <keyfile or -> <logfile> <routesfile>
#
# Prints the port it listens on, then serves. Every request is appended to the
# log file as one JSON line (method, target, headers, body). Answers come from
# the routes file, re-read on every request: {"METHOD /path": {"status": 200,
# "body": "...", "headers": {...}, "delay": 0.0, "drip": 0.0}}; the path is matched
# without the query; with "drip" the body goes out one byte every that many
# seconds. Unknown routes answer 404.
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

certfile, keyfile, logfile, routesfile = sys.argv[1:5]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        entry = {"method": self.command, "target": self.path,
                 "headers": {k: v for k, v in self.headers.items()}, "body": body}
        with lock:
            with open(logfile, "a") as f:
                f.write(json.dumps(entry) + "\n")
        try:
            with open(routesfile) as f:
                routes = json.load(f)
        except Exception:
            routes = {}
        route = routes.get(self.command + " " + self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "no route"}
        if route.get("delay"):
            time.sleep(route["delay"])
        data = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if route.get("drip"):
            self.wfile.flush()
            for i in range(len(data)):
                time.sleep(route["drip"])
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        else:
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that stops reading a long answer closes the connection: no news.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, ssl.SSLError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if certfile != "-":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
