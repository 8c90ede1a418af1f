#!/usr/bin/python3
"""Runs the logger's line benchmark (line_bench.cpp) against several trees
side by side: the bench source of this tree is compiled, with the same
command, against each tree's headers and libraries, and the programs run in
turns, round after round, each pinned to the same processors; the medians of
the rounds are printed.

With --instructions it counts instead the instructions one line takes, of
each shape of line_count.cpp (built the same way), under valgrind's
callgrind: the program writes 1,000 and then 11,000 lines, and the
difference of the two counts is divided by 10,000. The counts do not depend
on the machine's load.

    compare_bench.py [--rounds N] [--filter REGEX] NAME=SOURCE_DIR:BUILD_DIR ...
    compare_bench.py --instructions NAME=SOURCE_DIR:BUILD_DIR ...

Each tree must have its zeftlog and base libraries built in BUILD_DIR (the
default preset: cmake --build --preset default --target zeftlog).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build(name, src, bld, out_dir, source="line_bench.cpp", libs=("-lbenchmark_main", "-lbenchmark")):
    """The bench of this tree, built against the tree at src with its build bld."""
    exe = os.path.join(out_dir, os.path.splitext(source)[0] + "_" + name)
    subprocess.run(
        ["c++", "-O2", "-DNDEBUG", "-std=c++20", "-pthread", "-I" + os.path.join(src, "src"),
         os.path.join(HERE, source), "-o", exe,
         os.path.join(bld, "src/zeftlog/libzeftlog.a"), os.path.join(bld, "src/base/libbase.a"),
         *libs, "-lutf8proc"],
        check=True)
    return exe


SHAPES = ["plain", "gateway", "json"]


def instructions(exe, shape, lines):
    """The instructions exe takes to write lines lines of shape, as callgrind counts them."""
    with tempfile.NamedTemporaryFile() as out:
        res = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name, exe, shape,
                              str(lines)], check=True, capture_output=True, text=True)
    for line in res.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    raise RuntimeError("no count from callgrind: " + res.stderr)


def count_instructions(trees):
    names = [n for n, _, _ in trees]
    with tempfile.TemporaryDirectory() as scratch:
        exes = [build(name, src, bld, scratch, "line_count.cpp", ()) for name, src, bld in trees]
        per_line = {}
        for name, exe in zip(names, exes):
            for shape in SHAPES:
                per_line[(name, shape)] = (instructions(exe, shape, 11000) - instructions(exe, shape, 1000)) / 10000
    print("%-36s" % "instructions per line" + "".join("%16s" % n for n in names) + "".join(
        "%24s" % (n + " / " + names[0]) for n in names[1:]))
    for shape in SHAPES:
        counts = [per_line[(n, shape)] for n in names]
        print("%-36s%s%s" % (shape, "".join("%16.0f" % c for c in counts),
                             "".join("%24.2f" % (c / counts[0]) for c in counts[1:])))
    print("%-36s%s" % ("json / plain", "".join("%16.2f" % (per_line[(n, "json")] / per_line[(n, "plain")])
                                           for n in names)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--filter", default=".")
    ap.add_argument("--cpus", default="2,3", help="processors the benchmarks are pinned to")
    ap.add_argument("--instructions", action="store_true", help="count instructions per line under callgrind")
    ap.add_argument("trees", nargs="+", metavar="NAME=SOURCE_DIR:BUILD_DIR")
    args = ap.parse_args()
    trees = []
    for t in args.trees:
        name, dirs = t.split("=", 1)
        src, bld = dirs.split(":", 1)
        trees.append((name, src, bld))
    if args.instructions:
        count_instructions(trees)
        return
    results = {}  # (tree, benchmark) -> [ns per iteration]
    with tempfile.TemporaryDirectory() as scratch:
        exes = [(name, build(name, src, bld, scratch)) for name, src, bld in trees]
        for r in range(args.rounds):
            for name, exe in exes:
                out = subprocess.run(
                    ["taskset", "-c", args.cpus, exe, "--benchmark_filter=" + args.filter,
                     "--benchmark_min_time=0.3", "--benchmark_format=json"],
                    check=True, capture_output=True, text=True).stdout
                for b in json.loads(out)["benchmarks"]:
                    scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
                    results.setdefault((name, b["name"]), []).append(b["cpu_time"] * scale)
            print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)
    names = [n for n, _, _ in trees]
    benches = list(dict.fromkeys(b for _, b in results))
    print("%-36s" % "median cpu time per line" + "".join("%16s" % n for n in names) + "".join(
        "%24s" % (n + " / " + names[0]) for n in names[1:]))
    for b in benches:
        med = [statistics.median(results[(n, b)]) if (n, b) in results else float("nan") for n in names]
        cells = "".join("%16s" % fmt(m) for m in med)
        ratios = "".join("%24.2f" % (m / med[0]) for m in med[1:])
        print("%-36s%s%s" % (b, cells, ratios))


def fmt(ns):
    if ns >= 1e6:
        return "%.1f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f us" % (ns / 1e3)
    return "%.0f ns" % ns


if __name__ == "__main__":
    main()
