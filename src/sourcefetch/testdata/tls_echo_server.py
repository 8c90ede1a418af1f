"""An HTTPS server on 127.0.0.1 for the HTTP getter's credential tests.

Usage: tls_echo_server.py CERT KEY LOG
Prints the port on its first line of output, then serves until killed. Every
request is logged to LOG as "METHOD PATH AUTHORIZATION". A query "to=URL"
answers 302 to that URL; any other request gets "hello".
"""
import http.server
import ssl
import sys
import urllib.parse

cert, key, log = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path.split("?")[0], self.headers.get("Authorization", "-")))
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "to" in q:
            self.send_response(302)
            self.send_header("Location", q["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = b"hello"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
