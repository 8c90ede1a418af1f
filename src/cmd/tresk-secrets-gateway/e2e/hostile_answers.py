"""Hostile answers of an outside API, as the platform stand-in (platform.py)
and the hostile-answer bench (hostile_bench.py) serve them.

  brackets  200 with 20 MiB of "["
  deep      200 with 60,000 "[" (nesting far past any depth limit, in 60 kB)
  error     400 with 20 MiB of "e"
  drip      200 with a Content-Length of DRIP_LENGTH, then one byte every few
            seconds (see drip)
"""
import time

BODIES = ("brackets", "deep", "error", "drip")
DRIP_LENGTH = 4096


def answer(body):
    """(status, body bytes) of the hostile answer body; a drip's bytes are None."""
    if body == "drip":
        return 200, None
    return {"brackets": (200, b"[" * (20 << 20)), "deep": (200, b"[" * 60000),
            "error": (400, b"e" * (20 << 20))}[body]


def drip(wfile, interval):
    """Writes a drip's body to wfile, a byte every interval seconds, until it
    is complete or the client hangs up; returns (bytes sent, seconds taken)."""
    started, sent = time.monotonic(), 0
    try:
        while sent < DRIP_LENGTH:
            wfile.write(b"[" if sent == 0 else b" ")
            wfile.flush()
            sent += 1
            time.sleep(interval)
    except (OSError, ValueError):
        pass
    return sent, time.monotonic() - started
