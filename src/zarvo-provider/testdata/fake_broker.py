#!/usr/bin/python3
"""A stand-in for the platform's broker, for tests of the gateway's broker link.

It listens on 127.0.0.1, takes the gateway's connection (TLS when --cert and
--key are given), checks the 8-byte preamble "ZARVO 1\\n", runs the server side
of the zwirlo stream multiplexer, answers Session.Handshake calls and, on
command, opens streams, calls Provider.Connect / Provider.Disconnect and
bridges TCP connections to capability streams (so that a gRPC client reaches
the gateway's capability server the way the platform does).

Interface: one JSON object per line.

  stdout (events), every line has "event" and "t" (monotonic seconds):
    {"event": "listening", "port": N}                  first line, once
    {"event": "accepted", "conn": K}                   a TCP(/TLS) connection was taken
    {"event": "tls_failed", "error": "..."}            the TLS handshake failed
    {"event": "preamble", "conn": K, "ok": bool, "hex": "..."}
    {"event": "first_frame", "conn": K, "hex": "..."}  the 12 bytes after the preamble
    {"event": "ping", "conn": K}                       a ping request arrived
    {"event": "handshake", "conn": K, "body": {...}, "resource": {...}}
                                                       body keys in wire order under "keys"
    {"event": "goaway", "conn": K, "code": N}
    {"event": "closed", "conn": K}                     the connection ended
    {"event": "reply", "id": ID, "stream": S, "error": "...", "body": ...}
    {"event": "recv", "id": ID, "stream": S, "data": "..."}
    {"event": "error", "id": ID, "error": "..."}       a command failed
    {"event": "ok", "id": ID}                          handshake_reply, refuse, send and drop
                                                       took effect (only when they carry an id)
    {"event": "bridge_listening", "id": ID, "port": N} a bridge command's port
    {"event": "bridge", "stream": S, "ok": bool, "error": "..."}
                                                       a bridged connection's Provider.Connect answer

  stdin (commands), "id" is echoed in the answer event:
    {"cmd": "handshake_reply", "authenticated": true, "reason": "", "session_id": "s1",
     "expiry_in": seconds or null, "error": ""}        how later handshakes are answered
                                                       ("error" non-empty: an RPC error reply;
                                                       "stall": true: no reply, but a ping and the
                                                       first 10 of 100 bytes of a frame on a new stream)
    {"cmd": "refuse", "on": true}                      close new connections right away
    {"cmd": "connect", "id": ID, "capability": "...", "meta": {}, "severity": "", "message": "",
     "stream": S or absent}                            Provider.Connect on a new (or given) stream
    {"cmd": "disconnect", "id": ID, "no_retry": false, "backoff_ms": 0, "reason": ""}
                                                       ("backoff_ns": N in place of "backoff_ms")
    {"cmd": "call", "id": ID, "stream": S or absent, "method": "...", "body": {...}}
    {"cmd": "send", "stream": S, "data": "text"}       raw bytes on a stream ("hex": "..." instead of
                                                       "data" for arbitrary bytes)
    {"cmd": "open", "id": ID, "n": N, "hex": "..."}    opens N streams that make no call, each sent the
                                                       bytes in "hex" (none when absent); answered by
                                                       {"event": "opened", "id": ID, "first": S, "last": S}
    {"cmd": "stats", "id": ID}                         {"event": "stats", "id": ID, "open": N, "acked": N,
                                                       "reset": N, "fin": N, "reset_ids": [S...]} over the
                                                       streams of "open": how many the gateway has
                                                       accepted, reset or half-closed so far, and which
                                                       it reset (in stream order)
    {"cmd": "recv", "id": ID, "stream": S, "n": N, "timeout": 5}
                                                       waits for N raw bytes on the stream
    {"cmd": "bridge", "id": ID, "capability": "..."}   listens on a port of 127.0.0.1: every TCP connection
                                                       to it becomes a new stream on which Provider.Connect
                                                       asks for the capability; after the gateway's answer
                                                       the bytes are copied both ways
    {"cmd": "drop"}                                    closes the current connection
    {"cmd": "quit"}
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time

import msgpack

PREAMBLE = b"ZARVO 1\n"
T_DATA, T_WINDOW, T_PING, T_GOAWAY = 0, 1, 2, 3
F_SYN, F_ACK, F_FIN, F_RST = 1, 2, 4, 8
WINDOW = 262144

out_lock = threading.Lock()


def emit(**kw):
    kw["t"] = time.monotonic()
    with out_lock:
        sys.stdout.write(json.dumps(kw, default=str) + "\n")
        sys.stdout.flush()


def jsonable(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, dict):
        return {jsonable(k): jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [jsonable(x) for x in v]
    if isinstance(v, msgpack.Timestamp):
        return v.to_unix()
    return v


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError()
        buf += chunk
    return buf


class Stream:
    def __init__(self, sid):
        self.sid = sid
        self.buf = bytearray()
        self.cond = threading.Condition()
        self.fin = False
        self.acked = threading.Event()
        # What the gateway lets us send on this stream before its next window
        # update (flow control: sending more ends the whole session).
        self.send_window = WINDOW
        self.wcond = threading.Condition()
        self.rpc_owner = None  # "gateway": a gateway call arrives; "broker": our call's reply; "raw": no call
        self.rst = False
        self.got_fin = False
        # Bytes received and not yet given back in a window update.
        self.unacked = 0
        # A bridged stream gives window back as its TCP client takes the
        # bytes (under cond), as a broker does for a platform caller.
        self.bridged = False


def unpack_two(buf):
    """(header, body, consumed) of the first message in buf, or None when incomplete."""
    u = msgpack.Unpacker(raw=False, strict_map_key=False, timestamp=0)
    u.feed(bytes(buf))
    try:
        h = u.unpack()
        b = u.unpack()
    except msgpack.OutOfData:
        return None
    return h, b, u.tell()


class Conn:
    def __init__(self, broker, sock, cid):
        self.broker = broker
        self.sock = sock
        self.cid = cid
        self.wlock = threading.Lock()
        self.streams = {}
        self.slock = threading.Lock()
        self.next_id = 2
        self.closed = False

    def send(self, typ, flags, sid, length, payload=b""):
        hdr = struct.pack(">BBHII", 0, typ, flags, sid, length)
        with self.wlock:
            self.sock.sendall(hdr + payload)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def open_stream(self):
        with self.slock:
            sid = self.next_id
            self.next_id += 2
            st = Stream(sid)
            st.rpc_owner = "broker"
            self.streams[sid] = st
        self.send(T_WINDOW, F_SYN, sid, 0)
        return st

    def write_stream(self, st, data, timeout=30):
        """Sends data within the stream's send window, waiting for window updates."""
        i = 0
        deadline = time.monotonic() + timeout
        while i < len(data):
            with st.wcond:
                while st.send_window == 0:
                    if self.closed or time.monotonic() > deadline:
                        raise OSError("stream send window closed")
                    st.wcond.wait(0.05)
                n = min(16384, st.send_window, len(data) - i)
                st.send_window -= n
            self.send(T_DATA, 0, st.sid, n, data[i:i + n])
            i += n

    def serve(self):
        try:
            pre = recv_exact(self.sock, 8)
            emit(event="preamble", conn=self.cid, ok=pre == PREAMBLE, hex=pre.hex())
            if pre != PREAMBLE:
                self.close()
                return
            first = True
            while True:
                hdr = recv_exact(self.sock, 12)
                if first:
                    emit(event="first_frame", conn=self.cid, hex=hdr.hex())
                    first = False
                ver, typ, flags, sid, length = struct.unpack(">BBHII", hdr)
                if ver != 0:
                    raise EOFError()
                if typ == T_PING:
                    if flags & F_SYN:
                        emit(event="ping", conn=self.cid)
                        self.send(T_PING, F_ACK, 0, length)
                    continue
                if typ == T_GOAWAY:
                    emit(event="goaway", conn=self.cid, code=length)
                    continue
                payload = recv_exact(self.sock, length) if typ == T_DATA else b""
                self.on_stream_frame(typ, flags, sid, length, payload)
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            self.close()
            with self.slock:
                for st in self.streams.values():
                    with st.cond:
                        st.fin = True
                        st.cond.notify_all()
            emit(event="closed", conn=self.cid)

    def on_stream_frame(self, typ, flags, sid, length, payload):
        with self.slock:
            st = self.streams.get(sid)
            if st is None and flags & F_SYN:
                st = Stream(sid)
                st.rpc_owner = "gateway"
                self.streams[sid] = st
                self.send(T_WINDOW, F_ACK, sid, 0)
        if st is None:
            return
        if flags & F_ACK:
            st.acked.set()
        if typ == T_WINDOW and length:
            with st.wcond:
                st.send_window += length
                st.wcond.notify_all()
        if flags & F_RST:
            st.rst = True
        if flags & F_FIN:
            st.got_fin = True
        if flags & (F_FIN | F_RST):
            with st.cond:
                st.fin = True
                st.cond.notify_all()
            with st.wcond:
                st.wcond.notify_all()
        if typ == T_DATA and payload:
            give = 0
            with st.cond:
                st.buf += payload
                st.cond.notify_all()
                # The window goes back as the multiplexer gives it: once half
                # of it is used, and never to a sender that has finished (its
                # FIN), so no update chases a stream the gateway has already
                # closed.
                st.unacked += len(payload)
                if not st.bridged and st.unacked >= WINDOW // 2 and not st.got_fin:
                    give, st.unacked = st.unacked, 0
            if give:
                self.send(T_WINDOW, 0, sid, give)
            if st.rpc_owner == "gateway":
                self.try_gateway_call(st)

    def try_gateway_call(self, st):
        with st.cond:
            got = unpack_two(st.buf)
            if got is None:
                return
            h, body, n = got
            del st.buf[:n]
        method = h.get("ServiceMethod")
        seq = h.get("Seq")
        if method != "Session.Handshake":
            self.reply(st, method, seq, "unknown method " + str(method), {})
            return
        resource = {}
        try:
            resource = json.loads(body.get("Resource") or "{}")
        except (ValueError, TypeError):
            resource = {"unparsed": jsonable(body.get("Resource"))}
        emit(event="handshake", conn=self.cid, body=jsonable(body), keys=list(body.keys()), resource=resource)
        cfg = self.broker.handshake
        if cfg.get("stall"):
            other = self.open_stream()
            other.rpc_owner = "raw"
            self.send(T_PING, F_SYN, 0, 77)
            with self.wlock:
                self.sock.sendall(struct.pack(">BBHII", 0, T_DATA, 0, other.sid, 100) + bytes(10))
            return
        if cfg.get("error"):
            self.reply(st, method, seq, cfg["error"], {})
            return
        resp = {
            "Authenticated": cfg.get("authenticated", True),
            "SessionID": cfg.get("session_id", "session-1"),
            "Reason": cfg.get("reason", ""),
            "Expiry": None,
        }
        if cfg.get("expiry_in") is not None:
            resp["Expiry"] = msgpack.Timestamp.from_unix(time.time() + float(cfg["expiry_in"]))
        self.reply(st, method, seq, "", resp)

    def reply(self, st, method, seq, err, body):
        data = msgpack.packb({"Error": err, "Seq": seq, "ServiceMethod": method}, use_bin_type=False)
        data += msgpack.packb(body, use_bin_type=False, datetime=False)
        self.write_stream(st, data)
        self.send(T_WINDOW, F_FIN, st.sid, 0)


class Broker:
    def __init__(self, args):
        self.args = args
        self.handshake = {"authenticated": True, "session_id": "session-1", "expiry_in": None}
        self.refuse = False
        self.conn = None
        self.lock = threading.Lock()
        self.seq = 0
        self.bridges = set()  # (connection, stream) of the bridged connections now open
        self.ctx = None
        if args.cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(args.cert, args.key)

    def accept_loop(self, lsock):
        cid = 0
        while True:
            try:
                s, _ = lsock.accept()
            except OSError:
                return
            cid += 1
            emit(event="accepted", conn=cid)
            if self.refuse:
                s.close()
                emit(event="closed", conn=cid)
                continue
            if self.ctx:
                try:
                    s.settimeout(10)
                    s = self.ctx.wrap_socket(s, server_side=True)
                    s.settimeout(None)
                except (ssl.SSLError, OSError) as e:
                    emit(event="tls_failed", error=str(e))
                    s.close()
                    emit(event="closed", conn=cid)
                    continue
            c = Conn(self, s, cid)
            with self.lock:
                self.conn = c
            threading.Thread(target=c.serve, daemon=True).start()

    def connect_capability(self, c, st, capability):
        """Provider.Connect for capability on stream st: "" once the gateway took the stream, else why not."""
        with self.lock:
            self.seq += 1
            seq = self.seq
        data = msgpack.packb({"Seq": seq, "ServiceMethod": "Provider.Connect"}, use_bin_type=False)
        data += msgpack.packb({"Capability": capability, "Meta": {}, "Severity": "", "Message": ""},
                              use_bin_type=False)
        c.write_stream(st, data)
        deadline = time.monotonic() + 10
        with st.cond:
            while True:
                got = unpack_two(st.buf)
                if got is not None:
                    h, body, n = got
                    del st.buf[:n]
                    break
                if st.fin or time.monotonic() > deadline:
                    return "no reply"
                st.cond.wait(0.05)
        if h.get("Error"):
            return h["Error"]
        if not (body or {}).get("Success"):
            return "not successful"
        return ""

    def bridge(self, client, capability):
        """Carries the TCP connection client over a new stream handed to capability, both ways."""
        try:
            c = self.current()
            st = c.open_stream()
        except Exception as e:  # noqa: BLE001
            emit(event="bridge", ok=False, error=str(e))
            client.close()
            return
        err = self.connect_capability(c, st, capability)
        emit(event="bridge", stream=st.sid, ok=not err, error=err)
        if err:
            client.close()
            c.send(T_WINDOW, F_RST, st.sid, 0)
            return

        def upstream():
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    c.write_stream(st, data)
            except OSError:
                pass
            try:
                c.send(T_WINDOW, F_FIN, st.sid, 0)
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        with self.lock:
            self.bridges.add((c, st))
        with st.cond:
            st.bridged = True
            # What the Connect reply took goes back with the first update;
            # the rest as the client takes it.
            taken = st.unacked - len(st.buf)
        try:
            while True:
                with st.cond:
                    while not st.buf and not st.fin:
                        st.cond.wait(0.5)
                    data = bytes(st.buf)
                    del st.buf[:]
                    done = st.fin and not data
                if data:
                    try:
                        client.sendall(data)
                    except OSError:
                        # The caller went away: its stream is reset.
                        c.send(T_WINDOW, F_RST, st.sid, 0)
                        raise
                    taken += len(data)
                    if taken >= WINDOW // 2 and not st.got_fin:
                        c.send(T_WINDOW, 0, st.sid, taken)
                        taken = 0
                if done:
                    break
        except OSError:
            pass
        with self.lock:
            self.bridges.discard((c, st))
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def bridge_loop(self, lsock, capability):
        while True:
            try:
                s, _ = lsock.accept()
            except OSError:
                return
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.bridge, args=(s, capability), daemon=True).start()

    def reset_bridges(self):
        """Resets (RST) the stream of every open bridge."""
        with self.lock:
            open_bridges = list(self.bridges)
        for c, st in open_bridges:
            try:
                c.send(T_WINDOW, F_RST, st.sid, 0)
            except OSError:
                pass

    def current(self):
        with self.lock:
            if self.conn is None or self.conn.closed:
                raise RuntimeError("no gateway connection")
            return self.conn

    def call(self, c, st, method, body, cid):
        self.seq += 1
        data = msgpack.packb({"Seq": self.seq, "ServiceMethod": method}, use_bin_type=False)
        data += msgpack.packb(body, use_bin_type=False)
        c.write_stream(st, data)
        deadline = time.monotonic() + 10
        with st.cond:
            while True:
                got = unpack_two(st.buf)
                if got is not None:
                    h, b, n = got
                    del st.buf[:n]
                    break
                if st.fin or time.monotonic() > deadline:
                    emit(event="error", id=cid, stream=st.sid, error="no reply")
                    return
                st.cond.wait(0.05)
        emit(event="reply", id=cid, stream=st.sid, error=h.get("Error"), body=jsonable(b))

    def stream_for(self, c, cmd):
        if cmd.get("stream"):
            return c.streams[int(cmd["stream"])]
        return c.open_stream()

    def command(self, cmd):
        kind = cmd.get("cmd")
        cid = cmd.get("id")
        try:
            if kind == "handshake_reply":
                self.handshake = {k: v for k, v in cmd.items() if k not in ("cmd", "id")}
            elif kind == "refuse":
                self.refuse = bool(cmd.get("on", True))
            elif kind == "connect":
                c = self.current()
                st = self.stream_for(c, cmd)
                body = {"Capability": cmd.get("capability", ""), "Meta": cmd.get("meta", {}),
                        "Severity": cmd.get("severity", ""), "Message": cmd.get("message", "")}
                threading.Thread(target=self.call, args=(c, st, "Provider.Connect", body, cid), daemon=True).start()
            elif kind == "disconnect":
                c = self.current()
                st = self.stream_for(c, cmd)
                backoff = int(cmd["backoff_ns"]) if "backoff_ns" in cmd else int(cmd.get("backoff_ms", 0)) * 1000000
                body = {"NoRetry": bool(cmd.get("no_retry", False)), "Backoff": backoff,
                        "Reason": cmd.get("reason", "")}
                threading.Thread(target=self.call, args=(c, st, "Provider.Disconnect", body, cid),
                                 daemon=True).start()
            elif kind == "call":
                c = self.current()
                st = self.stream_for(c, cmd)
                threading.Thread(target=self.call, args=(c, st, cmd["method"], cmd.get("body", {}), cid),
                                 daemon=True).start()
            elif kind == "send":
                c = self.current()
                data = bytes.fromhex(cmd["hex"]) if "hex" in cmd else cmd["data"].encode()
                c.write_stream(c.streams[int(cmd["stream"])], data)
            elif kind == "open":
                c = self.current()
                data = bytes.fromhex(cmd.get("hex", ""))
                first = last = None
                for _ in range(int(cmd.get("n", 1))):
                    st = c.open_stream()
                    st.rpc_owner = "raw"
                    first = st.sid if first is None else first
                    last = st.sid
                    if data:
                        c.write_stream(st, data)
                emit(event="opened", id=cid, first=first, last=last)
            elif kind == "stats":
                c = self.current()
                with c.slock:
                    raw = [st for st in c.streams.values() if st.rpc_owner == "raw"]
                emit(event="stats", id=cid, open=len(raw), acked=sum(1 for st in raw if st.acked.is_set()),
                     reset=sum(1 for st in raw if st.rst), fin=sum(1 for st in raw if st.got_fin and not st.rst),
                     reset_ids=sorted(st.sid for st in raw if st.rst))
            elif kind == "recv":
                c = self.current()
                threading.Thread(target=self.recv, args=(c.streams[int(cmd["stream"])], int(cmd["n"]),
                                                         float(cmd.get("timeout", 5)), cid), daemon=True).start()
            elif kind == "bridge":
                lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                lsock.bind(("127.0.0.1", 0))
                lsock.listen(64)
                threading.Thread(target=self.bridge_loop, args=(lsock, cmd.get("capability", "")),
                                 daemon=True).start()
                emit(event="bridge_listening", id=cid, port=lsock.getsockname()[1])
            elif kind == "drop":
                with self.lock:
                    if self.conn:
                        self.conn.close()
            elif kind == "quit":
                return False
            else:
                emit(event="error", id=cid, error="unknown command " + str(kind))
                return True
            if cid is not None and kind in ("handshake_reply", "refuse", "send", "drop"):
                emit(event="ok", id=cid)
        except Exception as e:  # noqa: BLE001
            emit(event="error", id=cid, error=str(e))
        return True

    def recv(self, st, n, timeout, cid):
        deadline = time.monotonic() + timeout
        with st.cond:
            while len(st.buf) < n and not st.fin and time.monotonic() < deadline:
                st.cond.wait(0.05)
            data = bytes(st.buf[:n])
            del st.buf[:n]
        emit(event="recv", id=cid, stream=st.sid, data=data.decode("utf-8", "replace"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    b = Broker(args)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(16)
    emit(event="listening", port=lsock.getsockname()[1])
    threading.Thread(target=b.accept_loop, args=(lsock,), daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            emit(event="error", error="bad command line")
            continue
        if not b.command(cmd):
            break
    lsock.close()


main()
