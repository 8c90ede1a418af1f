#!/usr/bin/python3
"""What a configuration file costs the real gateway at start-up: wall time and
peak resident memory of `tresk-secrets-gateway run --config-file <file>` on
generated files, each at two sizes (the second twice the first, so that the
growth shows), for one or two builds side by side in the same run.

usage: config_cost.py <gateway binary> [<another gateway binary>]
                      [--case NAME ...] [--timeout S]

The gateway runs with an empty HOME and no platform settings, so it stops
right after the configuration (a file it accepts ends with "no resource name
provided"; one it refuses with "error reading config file"). Peak memory is
the program's own maximum resident set from GNU time's report. A run still
going after --timeout seconds (default 600) is stopped and shown as such.

Cases:
  nfc-marks      JSON string "a", n x U+0301, n x U+0316 (marks in reverse
                 canonical order), n = 20,000 (80 KB) and 40,000
  nfc-in-order   the same marks already in canonical order
  nfc-text       JSON string of ordinary accented text, some of it
                 decomposed (5 MB and 10 MB)
  leftover-names JSON object of k x "cloud": null, then k unknown
                 properties, k = 40,000 (1.1 MB) and 80,000
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def nfc_marks(n, in_order=False):
    acute, below = "\u0301" * n, "\u0316" * n
    marks = below + acute if in_order else acute + below
    return ".json", '{"gateway": {"log_level": "a%s"}}' % marks


def nfc_text(units):
    unit = "h\u00e9llo w\u00f6rld e\u0301 \u1100\u1161 "
    return ".json", '{"gateway": {"log_level": "%s"}}' % (unit * units)


def leftover_names(k):
    props = ['"cloud": null'] * k + ['"x%d": 1' % i for i in range(k)]
    return ".json", "{" + ", ".join(props) + "}"


CASES = {
    "nfc-marks": [lambda: nfc_marks(20000), lambda: nfc_marks(40000)],
    "nfc-in-order": [lambda: nfc_marks(20000, True), lambda: nfc_marks(40000, True)],
    "nfc-text": [lambda: nfc_text(200000), lambda: nfc_text(400000)],
    "leftover-names": [lambda: leftover_names(40000), lambda: leftover_names(80000)],
}


def run(binary, path, home, timeout):
    """Runs the gateway on one file; gives seconds, peak MB and the outcome."""
    rss_file = os.path.join(home, "time.out")
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    cmd = [GNU_TIME, "-o", rss_file, "-f", "%M", binary, "run", "--config-file", path]
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None, "stopped after %d s" % timeout
    seconds = time.monotonic() - start
    with open(rss_file) as f:
        peak_kb = int(f.read().split()[-1])
    log = p.stderr.decode("utf-8", "replace")
    if "error reading config file" in log:
        outcome = "refused"
    elif "no resource name provided" in log:
        outcome = "accepted"
    else:
        outcome = "exit %d" % p.returncode
    return seconds, peak_kb / 1024.0, outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binaries", nargs="+", help="one or two gateway programs")
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="only these cases")
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args()
    if len(args.binaries) > 2:
        ap.error("at most two binaries")
    labels = "AB"
    for label, binary in zip(labels, args.binaries):
        print("%s: %s" % (label, binary))
    print("%-15s %11s  %-5s %9s %9s  %s" % ("case", "file", "build", "seconds", "peak MB", "outcome"))
    with tempfile.TemporaryDirectory() as work:
        for name in args.case or list(CASES):
            for make in CASES[name]:
                suffix, text = make()
                path = os.path.join(work, "config" + suffix)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                size = os.path.getsize(path)
                for i, binary in enumerate(args.binaries):
                    seconds, peak, outcome = run(binary, path, work, args.timeout)
                    label = labels[i]
                    if seconds is None:
                        print("%-15s %9d B  %-5s %9s %9s  %s" % (name, size, label, "-", "-", outcome))
                    else:
                        print("%-15s %9d B  %-5s %9.3f %9.1f  %s" % (name, size, label, seconds, peak, outcome))
                    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
