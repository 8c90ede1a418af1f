#!/usr/bin/python3
"""A raw-frame zwirlo peer for the session tests.

Usage: rawpeer.py SCENARIO PORT

Connects to 127.0.0.1:PORT, where the test's session (client role) waits,
and plays SCENARIO with hand-built frames, checking every byte it receives.
Progress lines ("STEP name") go to stdout for the test to wait on; the last
line is "OK" on success. Any mismatch raises, which exits non-zero with the
reason on stdout.
"""

import socket
import struct
import sys
import threading
import time

DATA, WINDOW_UPDATE, PING, GO_AWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 1, 2, 4, 8


def hdr(typ, flags, sid, length, version=0):
    return struct.pack(">BBHII", version, typ, flags, sid, length)


class Peer:
    def __init__(self, port, rcvbuf=None):
        if rcvbuf:
            # Set before connecting, so the window stays that small.
            self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.s.settimeout(10)
            self.s.connect(("127.0.0.1", port))
        else:
            self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, b):
        self.s.sendall(b)

    def frame(self, typ, flags, sid, length, payload=b""):
        self.send(hdr(typ, flags, sid, length) + payload)

    def recv_exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(out), n))
            out += chunk
        return bytes(out)

    def read_frame(self):
        """One frame: (raw header bytes, (version, type, flags, sid, length), payload)."""
        raw = self.recv_exact(12)
        f = struct.unpack(">BBHII", raw)
        payload = self.recv_exact(f[4]) if f[1] == DATA and f[4] else b""
        return raw, f, payload

    def expect(self, hexbytes, what):
        raw, f, _ = self.read_frame()
        want = bytes.fromhex(hexbytes.replace(" ", ""))
        if raw != want:
            raise AssertionError("%s: got %s want %s" % (what, raw.hex(" "), want.hex(" ")))
        return f

    def expect_eof(self, what="end of connection"):
        self.s.settimeout(10)
        data = self.s.recv(65536)
        if data:
            raise AssertionError("%s: got more bytes %s" % (what, data[:24].hex(" ")))

    def answer_pings_until(self, want_raw_hex, what):
        """Reads frames, answering ping requests, until one equals want."""
        want = bytes.fromhex(want_raw_hex.replace(" ", ""))
        while True:
            raw, f, _ = self.read_frame()
            if raw == want:
                return
            if f[1] == PING and f[2] & SYN:
                self.frame(PING, ACK, 0, f[4])
                continue
            raise AssertionError("%s: unexpected frame %s" % (what, raw.hex(" ")))


def step(name):
    print("STEP " + name, flush=True)


def scenario_open_ids(p):
    p.expect("00 01 00 01 00 00 00 01 00 00 00 00", "open stream 1")
    p.expect("00 01 00 01 00 00 00 03 00 00 00 00", "open stream 3")
    p.frame(WINDOW_UPDATE, ACK, 1, 0)
    p.frame(WINDOW_UPDATE, ACK, 3, 0)
    step("acked")
    p.expect_eof()


def scenario_ping(p):
    p.frame(PING, SYN, 0, 7)
    p.expect("00 02 00 02 00 00 00 00 00 00 00 07", "ping reply")
    step("pinged")
    _, f, _ = p.read_frame()
    if f[1] != PING or f[2] != SYN or f[3] != 0:
        raise AssertionError("want ping request, got %r" % (f,))
    p.frame(PING, ACK, 0, 12345)  # a reply nobody waits for
    p.frame(PING, ACK, 0, f[4])
    p.expect_eof()


def scenario_goaway5(p):
    p.frame(GO_AWAY, 0, 0, 5)
    p.expect_eof()


def scenario_backlog(p):
    for i in range(257):
        p.frame(WINDOW_UPDATE, SYN, 2 + 2 * i, 0)
    p.expect("00 01 00 08 00 00 02 02 00 00 00 00", "reset of stream 514")
    step("reset")
    for i in range(256):
        p.expect(hdr(WINDOW_UPDATE, ACK, 2 + 2 * i, 0).hex(), "accept %d" % (2 + 2 * i))
    step("accepted")
    p.expect_eof()


def scenario_discard(p):
    p.frame(DATA, 0, 99, 100, bytes(range(100)))
    p.frame(WINDOW_UPDATE, 0, 77, 5)
    p.frame(PING, SYN, 0, 9)
    p.expect("00 02 00 02 00 00 00 00 00 00 00 09", "ping reply after discarded data")
    step("done")
    p.expect_eof()


def scenario_missing_flood(p):
    """10,000 data frames and 10,000 window updates for streams that were
    never opened, then a ping: the session stays up."""
    n = 10000
    p.send(b"".join(hdr(DATA, 0, 1001 + 2 * i, 1) + b"x" for i in range(n)))
    p.send(b"".join(hdr(WINDOW_UPDATE, 0, 1001 + 2 * i, 5) for i in range(n)))
    p.frame(PING, SYN, 0, 9)
    p.expect("00 02 00 02 00 00 00 00 00 00 00 09", "ping reply after the flood")
    step("done")
    p.expect_eof()


def scenario_overrun(p):
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 01 00 02 00 00 00 02 00 00 00 00", "accept of stream 2")
    # One byte more than the window; the header alone must be refused.
    p.send(hdr(DATA, 0, 2, 262145))
    p.expect("00 03 00 00 00 00 00 00 00 00 00 01", "protocol error go away")
    p.expect_eof()


def scenario_write_window(p):
    p.expect("00 01 00 01 00 00 00 01 00 00 00 00", "open stream 1")
    raw, f, payload = p.read_frame()
    if raw != hdr(DATA, 0, 1, 262144) or len(payload) != 262144:
        raise AssertionError("want one data frame of 262144 bytes, got %s" % raw.hex(" "))
    if payload != bytes(i % 251 for i in range(262144)):
        raise AssertionError("payload differs")
    step("data")
    p.expect_eof("no data beyond the window")


def scenario_read_window(p):
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 01 00 02 00 00 00 02 00 00 00 00", "accept of stream 2")
    blob = bytes(i % 253 for i in range(262144))
    for i in range(4):
        p.frame(DATA, 0, 2, 65536, blob[i * 65536:(i + 1) * 65536])
    step("sent")
    # The reader takes 131071 bytes (no update may come), then pings as a
    # marker, then reads one more byte (an update of 131072 is due).
    _, f, _ = p.read_frame()
    if f[1] != PING or not f[2] & SYN:
        raise AssertionError("want the marker ping first, got %r" % (f,))
    p.frame(PING, ACK, 0, f[4])
    p.expect("00 01 00 00 00 00 00 02 00 02 00 00", "window update of 131072")
    p.expect("00 01 00 00 00 00 00 02 00 02 00 00", "second window update of 131072")
    step("updates")
    p.expect_eof()


def scenario_fin(p):
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 01 00 02 00 00 00 02 00 00 00 00", "accept of stream 2")
    p.frame(DATA, 0, 2, 10, b"0123456789")
    p.frame(WINDOW_UPDATE, FIN, 2, 0)
    # Closing twice sends one FIN; the marker ping shows nothing else came.
    p.expect("00 01 00 04 00 00 00 02 00 00 00 00", "FIN of stream 2")
    _, f, _ = p.read_frame()
    if f[1] != PING or not f[2] & SYN:
        raise AssertionError("want the marker ping after one FIN, got %r" % (f,))
    p.frame(PING, ACK, 0, f[4])
    p.expect_eof()


def scenario_after_goaway(p):
    p.expect("00 03 00 00 00 00 00 00 00 00 00 00", "normal go away")
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 01 00 08 00 00 00 02 00 00 00 00", "refusal of stream 2")
    step("refused")
    p.expect("00 01 00 01 00 00 00 01 00 00 00 00", "own open after go away")
    p.expect_eof()


def scenario_data_fin(p):
    # Open, data and FIN in one frame.
    # An accept that comes after the FIN has no ACK due any more; either
    # way the local close answers with FIN.
    p.frame(DATA, SYN | FIN, 2, 7, b"payload")
    raw, _, _ = p.read_frame()
    if raw == bytes.fromhex("000100020000000200000000"):
        raw, _, _ = p.read_frame()
    if raw != bytes.fromhex("000100040000000200000000"):
        raise AssertionError("want FIN of stream 2, got %s" % raw.hex(" "))
    p.expect_eof()


def scenario_version(p):
    p.send(hdr(PING, SYN, 0, 1, version=1))
    p.expect_eof()


def scenario_own_parity(p):
    # Stream 1 belongs to the client's own ids.
    p.frame(WINDOW_UPDATE, SYN, 1, 0)
    p.expect("00 03 00 00 00 00 00 00 00 00 00 01", "protocol error go away")
    p.expect_eof()


def scenario_duplicate(p):
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 03 00 00 00 00 00 00 00 00 00 01", "protocol error go away")
    p.expect_eof()


def scenario_double_fin(p):
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.frame(WINDOW_UPDATE, FIN, 2, 0)
    p.frame(WINDOW_UPDATE, FIN, 2, 0)
    p.expect("00 03 00 00 00 00 00 00 00 00 00 01", "protocol error go away")
    p.expect_eof()


def scenario_reset(p):
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 01 00 02 00 00 00 02 00 00 00 00", "accept of stream 2")
    raw, f, payload = p.read_frame()
    if f[1] != DATA or f[4] != 262144:
        raise AssertionError("want a full-window data frame, got %s" % raw.hex(" "))
    step("blocked")
    p.frame(WINDOW_UPDATE, RST, 2, 0)
    p.expect_eof()


def scenario_close_timeout(p):
    p.expect("00 01 00 01 00 00 00 01 00 00 00 00", "open stream 1")
    p.frame(WINDOW_UPDATE, ACK, 1, 0)
    p.expect("00 01 00 04 00 00 00 01 00 00 00 00", "FIN of stream 1")
    # No FIN back: the close timeout resets the stream.
    p.expect("00 01 00 08 00 00 00 01 00 00 00 00", "RST after the close timeout")
    step("reset")
    p.expect_eof()


def partial_frame(p, writing, sid=2):
    """Our stream 1 is acknowledged, the peer opens stream 2, then sends a
    ping and the first 10 of 100 bytes of a data frame for stream sid, and
    nothing more: the rest of the frame never comes."""
    p.expect("00 01 00 01 00 00 00 01 00 00 00 00", "open stream 1")
    p.frame(WINDOW_UPDATE, ACK, 1, 0)
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    if writing:
        raw, f, payload = p.read_frame()
        if raw != hdr(DATA, 0, 1, 262144):
            raise AssertionError("want one full-window data frame, got %s" % raw.hex(" "))
    # Time for the reader or writer of stream 1 to start waiting.
    time.sleep(0.3)
    p.frame(PING, SYN, 0, 3)
    time.sleep(0.1)
    p.send(hdr(DATA, 0, sid, 100) + bytes(10))
    p.expect("00 02 00 02 00 00 00 00 00 00 00 03", "ping reply")
    step("sent")
    p.expect_eof()


def scenario_partial_other_read(p):
    partial_frame(p, writing=False)


def scenario_partial_other_write(p):
    partial_frame(p, writing=True)


def scenario_partial_own_read(p):
    partial_frame(p, writing=False, sid=1)


def scenario_ping_flood(p):
    # 200,000 ping requests while the replies are not read (a small receive
    # buffer, so they back up soon); then the replies that came are read.
    p.send(b"".join(hdr(PING, SYN, 0, i) for i in range(200000)))
    step("flooded")
    p.s.settimeout(0.5)
    got = 0
    try:
        while True:
            chunk = p.s.recv(65536)
            if not chunk:
                raise EOFError("connection closed while reading the replies")
            got += len(chunk)
    except socket.timeout:
        pass
    if got % 12:
        raise AssertionError("replies are not whole frames")
    print("REPLIES %d" % (got // 12), flush=True)
    # The session still answers.
    p.s.settimeout(10)
    p.frame(PING, SYN, 0, 4242424242)
    p.expect(hdr(PING, ACK, 0, 4242424242).hex(), "reply after the flood")
    step("drained")
    p.expect_eof()


def crossing_data_fin(p, own):
    """A DATA|FIN frame of 100 bytes for stream sid, of which the first 10
    come before this side resets the stream and the rest after; then more
    data and a FIN that the peer sent before it learnt of the reset. Nothing
    of it may end the session: the ping after it is answered."""
    if own:
        # Our stream 1, closed by the test (FIN), is reset by its close
        # time-out while the frame is on its way.
        p.expect("00 01 00 01 00 00 00 01 00 00 00 00", "open stream 1")
        p.frame(WINDOW_UPDATE, ACK, 1, 0)
        p.expect("00 01 00 04 00 00 00 01 00 00 00 00", "FIN of stream 1")
        sid = 1
    else:
        p.frame(WINDOW_UPDATE, SYN, 2, 0)
        p.expect("00 01 00 02 00 00 00 02 00 00 00 00", "accept of stream 2")
        sid = 2
    p.send(hdr(DATA, FIN, sid, 100) + bytes(10))
    step("partial")
    p.expect(hdr(WINDOW_UPDATE, RST, sid, 0).hex(), "RST of stream %d" % sid)
    p.send(bytes(90))
    p.frame(DATA, 0, sid, 50, bytes(50))
    p.frame(WINDOW_UPDATE, FIN, sid, 0)
    p.frame(PING, SYN, 0, 11)
    p.expect("00 02 00 02 00 00 00 00 00 00 00 0b", "ping reply after the crossing frames")
    step("alive")
    p.expect_eof()


def scenario_reset_crossing_data_fin(p):
    crossing_data_fin(p, own=False)


def scenario_close_timeout_crossing_data_fin(p):
    crossing_data_fin(p, own=True)


def scenario_goaway_while_blocked(p):
    """Stream 2 gets one byte while its reader waits, so that the reader's
    next read reads the connection itself, and a large window, which the
    test's writer fills while the peer stops reading: nothing more can be
    written to the connection. Then a frame beyond the receive window ends the
    session, and its go-away cannot go out."""
    p.frame(WINDOW_UPDATE, SYN, 2, 0)
    p.expect("00 01 00 02 00 00 00 02 00 00 00 00", "accept of stream 2")
    p.frame(WINDOW_UPDATE, 0, 2, 64 << 20)
    raw = p.recv_exact(12)
    if struct.unpack(">BBHII", raw)[1] != DATA:
        raise AssertionError("want the writer's data, got %s" % raw.hex(" "))
    # No more reading: the writer fills the connection, while the reader
    # waits.
    time.sleep(0.3)
    p.frame(DATA, 0, 2, 1, b"x")
    # The reader reads again, reading the connection itself.
    time.sleep(0.3)
    p.send(hdr(DATA, 0, 2, 262145))
    step("sent")
    # A go-away that waits to be written waits this long; then whatever
    # comes is read until the end.
    time.sleep(5)
    p.s.settimeout(30)
    while True:
        chunk = p.s.recv(1 << 20)
        if not chunk:
            break


def scenario_syn_flood(p):
    """20,000 streams opened while nobody accepts: 256 wait, every other one
    is reset. The resets are read as they come."""
    n = 20000
    want = n - 256
    result = []

    def read_resets():
        try:
            got = 0
            while got < want:
                raw, f, _ = p.read_frame()
                if f[1] != WINDOW_UPDATE or f[2] != RST or f[3] < 2 + 2 * 256 or f[4] != 0:
                    raise AssertionError("want resets of the streams beyond the backlog, got %s" % raw.hex(" "))
                got += 1
            result.append(None)
        except Exception as e:  # reported below
            result.append(e)

    reader = threading.Thread(target=read_resets)
    reader.start()
    p.send(b"".join(hdr(WINDOW_UPDATE, SYN, 2 + 2 * i, 0) for i in range(n)))
    reader.join()
    if result[0] is not None:
        raise result[0]
    step("reset")
    p.expect_eof()

SMALL_RCVBUF = {"ping_flood": 4096, "goaway_while_blocked": 4096}


def main():
    name, port = sys.argv[1], int(sys.argv[2])
    p = Peer(port, SMALL_RCVBUF.get(name))
    try:
        globals()["scenario_" + name](p)
    except Exception as e:  # reported to the test
        print("FAIL %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(1)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
