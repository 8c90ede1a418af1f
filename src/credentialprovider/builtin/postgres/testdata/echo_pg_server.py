#!/usr/bin/python3
"""A PostgreSQL server stand-in on 127.0.0.1 that quotes what it receives.

It asks every client for its password in clear text. The user named on the
command line ("rotator") is let in with any password and, before the
server is ready for queries, greeted with a NOTICE "welcome, your password
is <password>" and a WARNING whose message and detail run over several
lines, quoting it again; every query it sends is then answered with a
NOTICE quoting the password and refused with an error that quotes the
statement and the password the login used. A user
named "pad<N>" is refused with FATAL 28P01 whose message is N dots, the
password and " is wrong" (so the password starts N bytes into it). Any other
user is refused with FATAL 28P01 "password authentication failed for <user>
with password <password>".

Prints its port on the first line of standard output, and stops by itself
after the given number of seconds (or when standard input closes).
"""
import socket
import struct
import sys
import threading
import time


def read_exact(c, n):
    buf = b""
    while len(buf) < n:
        chunk = c.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_msg(c):
    kind = read_exact(c, 1)
    (n,) = struct.unpack("!I", read_exact(c, 4))
    return kind, read_exact(c, n - 4)


def send(c, kind, payload):
    c.sendall(kind + struct.pack("!I", len(payload) + 4) + payload)


def error(c, severity, code, text):
    fields = b"S" + severity + b"\0V" + severity + b"\0C" + code + b"\0M" + text.encode("utf-8", "replace") + b"\0\0"
    send(c, b"E", fields)


def notice(c, severity, text, detail=None):
    fields = b"S" + severity + b"\0V" + severity + b"\0C00000\0M" + text.encode("utf-8", "replace") + b"\0"
    if detail is not None:
        fields += b"D" + detail.encode("utf-8", "replace") + b"\0"
    send(c, b"N", fields + b"\0")


def serve(c, admin):
    try:
        (n,) = struct.unpack("!I", read_exact(c, 4))
        body = read_exact(c, n - 4)
        (version,) = struct.unpack("!I", body[:4])
        if version in (80877103, 80877104):  # SSL or GSS request: not offered
            c.sendall(b"N")
            (n,) = struct.unpack("!I", read_exact(c, 4))
            body = read_exact(c, n - 4)
        parts = body[4:].split(b"\0")
        params = dict(zip(parts[0::2], parts[1::2]))
        user = params.get(b"user", b"").decode("utf-8", "replace")
        send(c, b"R", struct.pack("!I", 3))  # cleartext password, please
        kind, payload = read_msg(c)
        password = payload.rstrip(b"\0").decode("utf-8", "replace")
        if user.startswith("pad") and user[3:].isdigit():
            error(c, b"FATAL", b"28P01", "." * int(user[3:]) + password + " is wrong")
            return
        if user != admin:
            error(c, b"FATAL", b"28P01", "password authentication failed for %s with password %s" % (user, password))
            return
        send(c, b"R", struct.pack("!I", 0))
        notice(c, b"NOTICE", "welcome, your password is %s" % password)
        notice(c, b"WARNING", "first line\nsecond line with %s" % password, "detail\nwith %s too" % password)
        send(c, b"S", b"server_version\x0016.0\0")
        send(c, b"S", b"server_encoding\0UTF8\0")
        send(c, b"S", b"client_encoding\0UTF8\0")
        send(c, b"S", b"standard_conforming_strings\0on\0")
        send(c, b"K", struct.pack("!II", 1, 2))
        send(c, b"Z", b"I")
        statement = ""
        while True:
            kind, payload = read_msg(c)
            if kind == b"X":
                return
            if kind == b"P":  # Parse: name, statement
                statement = payload.split(b"\0")[1].decode("utf-8", "replace")
            if kind == b"Q":
                statement = payload.rstrip(b"\0").decode("utf-8", "replace")
            if kind in (b"S", b"Q"):
                notice(c, b"NOTICE", "statement seen with login password %s" % password)
                error(c, b"ERROR", b"42501", "refused %s (login password %s)" % (statement, password))
                send(c, b"Z", b"I")
    except (EOFError, OSError):
        pass
    finally:
        c.close()


def main():
    admin = sys.argv[1]
    lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    s.settimeout(0.2)
    print(s.getsockname()[1], flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    deadline = time.monotonic() + lifetime
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        c.settimeout(10)
        threading.Thread(target=serve, args=(c, admin), daemon=True).start()
    s.close()


if __name__ == "__main__":
    main()
