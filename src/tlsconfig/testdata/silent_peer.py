#!/usr/bin/python3
"""A TLS server that completes the handshake and then reads nothing.

Usage: silent_peer.py CERT KEY

Listens on 127.0.0.1 with a small receive buffer, prints "PID n PORT m",
takes one connection, completes the TLS handshake, prints "READY" and then
neither reads nor writes until it is ended (by a signal, or after a minute).
"""

import os
import socket
import ssl
import sys
import time


def main():
    cert, key = sys.argv[1], sys.argv[2]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Inherited by the accepted socket: little room, so a writer blocks soon.
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    print("PID %d PORT %d" % (os.getpid(), ls.getsockname()[1]), flush=True)
    conn, _ = ls.accept()
    tls = ctx.wrap_socket(conn, server_side=True)
    print("READY", flush=True)
    time.sleep(60)
    tls.close()


if __name__ == "__main__":
    main()
