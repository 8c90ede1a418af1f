#!/usr/bin/python3
"""Runs the zwirlo benchmark of two build trees in turns and prints each
figure of both side by side.

Usage: compare_benchmark.py OLD_BUILD_DIR NEW_BUILD_DIR [ROUNDS] [FILTER]

The two programs run one after the other, ROUNDS times (default 3), pinned
to the same four processors, so that a change in the machine's load enters
both columns alike; each column is the median over the rounds. Throughput is
in MiB/s, and also as a share of the bare connection's throughput in the same
program run ("of conn"), which takes out most of a change in the machine's
speed between runs; "new/old" above 1 means the new tree is faster (for
throughput) or fairer (slowest_over_fastest).
"""

import json
import os
import statistics
import subprocess
import sys


def run(build, flt):
    exe = os.path.join(build, "src", "zwirlo", "zwirlo_benchmark")
    cmd = ["taskset", "-c", "0-3", exe, "--benchmark_format=json"]
    if flt:
        cmd.append("--benchmark_filter=" + flt)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    figures = {}
    conn = None
    for b in json.loads(out)["benchmarks"]:
        name = b["name"].split("/")[0]
        if "bytes_per_second" in b:
            mib = b["bytes_per_second"] / (1 << 20)
            figures[name + " MiB/s"] = mib
            if name == "BM_RawSocketpairConn":
                conn = mib
            elif conn and name != "BM_RawSocketpair":
                figures[name + " of conn"] = mib / conn
        for key in ("slowest_over_fastest", "stream_over_conn"):
            if key in b:
                figures[name + " " + key] = b[key]
    return figures


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    flt = sys.argv[4] if len(sys.argv) > 4 else ""
    got = {"old": [], "new": []}
    for _ in range(rounds):
        got["old"].append(run(old, flt))
        got["new"].append(run(new, flt))
    names = list(got["old"][0])
    print("%-48s %12s %12s %8s" % ("figure (median of %d rounds)" % rounds, "old", "new", "new/old"))
    for n in names:
        o = statistics.median(r[n] for r in got["old"] if n in r)
        w = statistics.median(r[n] for r in got["new"] if n in r)
        print("%-48s %12.3f %12.3f %8.3f" % (n, o, w, w / o if o else float("nan")))


if __name__ == "__main__":
    main()
