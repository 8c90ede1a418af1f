"""Callers that keep their connections: a peer of the capability server's
tests, run as a process of its own so that the test program's heap holds
the server's side of the connections alone.

    kept_callers.py <port>

Reads commands from its standard input, one a line, and answers each with
one line:
  open N   opens N more TLS connections (ALPN "h2") to 127.0.0.1:<port>,
           each making one unary call to /test.Echo/Echo, and keeps them
           open: "ok <connections>" once every answer came;
  call     makes one more call on every kept connection: "ok <connections>".
Any failure is answered "fail <why>" and ends the program. The end of the
input closes every connection.
"""

import socket
import ssl
import struct
import sys

DATA, HEADERS, SETTINGS, PING, GOAWAY = 0, 1, 4, 6, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MESSAGE = bytes(range(256)) * 8  # 2 KiB


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def header_block(fields):
    out = b""
    for k, v in fields:
        out += b"\0" + bytes([len(k)]) + k + bytes([len(v)]) + v
    return out


class Caller:
    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.stream = 1
        self.buf = b""
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next_frame(self):
        head = self.read(9)
        n = struct.unpack(">I", b"\0" + head[:3])[0]
        return head[3], head[4], struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF, self.read(n)

    def call(self):
        s = self.stream
        self.stream += 2
        fields = [(b":method", b"POST"), (b":scheme", b"https"), (b":path", b"/test.Echo/Echo"),
                  (b":authority", b"localhost"), (b"content-type", b"application/grpc"), (b"te", b"trailers")]
        message = b"\0" + struct.pack(">I", len(MESSAGE)) + MESSAGE
        out = frame(HEADERS, END_HEADERS, s, header_block(fields))
        for i in range(0, len(message), 16384):  # the smallest largest frame
            last = i + 16384 >= len(message)
            out += frame(DATA, END_STREAM if last else 0, s, message[i:i + 16384])
        self.sock.sendall(out)
        got = 0
        while True:
            kind, flags, stream, payload = self.next_frame()
            if kind == SETTINGS and not flags & ACK:
                self.sock.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                self.sock.sendall(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                raise EOFError("the server sent GOAWAY")
            elif stream == s and kind == DATA:
                got += len(payload)
                if payload:
                    # The connection's and the stream's windows given back.
                    inc = struct.pack(">I", len(payload))
                    self.sock.sendall(frame(8, 0, 0, inc) + frame(8, 0, s, inc))
            if stream == s and kind in (DATA, HEADERS) and flags & END_STREAM:
                if got != len(MESSAGE) + 5:
                    raise EOFError("the answer has %d bytes" % got)
                return


def main():
    port = int(sys.argv[1])
    callers = []
    for line in sys.stdin:
        words = line.split()
        try:
            if words[:1] == ["open"]:
                for _ in range(int(words[1])):
                    c = Caller(port)
                    c.call()
                    callers.append(c)
            elif words == ["call"]:
                for c in callers:
                    c.call()
            else:
                raise ValueError("unknown command %r" % line)
        except Exception as e:  # noqa: BLE001 - told to the test, which fails
            print("fail %s" % e, flush=True)
            return 1
        print("ok %d" % len(callers), flush=True)
    for c in callers:
        c.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
