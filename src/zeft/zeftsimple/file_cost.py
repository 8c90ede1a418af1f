#!/usr/bin/python3
"""Time and peak memory of the gateway reading configuration files.

Runs `<program> run --config-file <file>` for each generated file, with a
cloud credential file that does not exist, so the program stops right after
reading its configuration (or after refusing it). Given a second program
(another tree's build), both run each file side by side, interleaved.

    file_cost.py [--only NAME,...] [--runs N] <program> [<other program>]

Columns: file, size, then for each program the median wall time, the
median processor time (user and system), the largest peak resident memory
over the runs and the exit status (1: the program stopped at the missing
credential file or at a refused configuration).
"""
import argparse
import os
import resource
import statistics
import sys
import tempfile
import time

CLOUD = 'cloud {\n  cred_file = "/nonexistent/creds.json"\n  resource_name = "secrets/project/p1/gateway-pool/g1"\n}\n'
CLOUD_JSON = '"cloud": {"cred_file": "/nonexistent/creds.json", "resource_name": "secrets/project/p1/gateway-pool/g1"}'

# A start-up file as people write it.
REALISTIC = '''# Gateway of the payments team.
gateway {
  log_level = "info"
  cert_path = "/var/lib/tresk/gateway.pem"
  http_port = 8080
  metadata = {
    team     = "payments"
    env-name = "prod"
    region   = "eu-west-1"
  }
  meta_config {
    use_hostname = true
  }
}

''' + CLOUD


def realistic_json():
    return ('{"gateway": {"log_level": "info", "cert_path": "/var/lib/tresk/gateway.pem", "http_port": 8080, '
            '"metadata": {"team": "payments", "env-name": "prod", "region": "eu-west-1"}, '
            '"meta_config": {"use_hostname": true}}, ' + CLOUD_JSON + '}\n')


def grown(head, tail, size, item):
    """head, then item(0), item(1)... up to about size bytes, then tail."""
    parts, n, total = [], 0, len(head) + len(tail)
    while total < size:
        parts.append(item(n))
        total += len(parts[-1])
        n += 1
    return head + "".join(parts) + tail


def metadata_native(size):
    """A realistic file grown to about size bytes with metadata entries."""
    return grown('gateway {\n  log_level = "info"\n  http_port = 8080\n  metadata = {\n', '  }\n}\n\n' + CLOUD, size,
                 lambda n: f'    owner-{n:06d} = "team-{n % 97:02d}@example.com"\n')


def metadata_json(size):
    return grown('{"gateway": {"log_level": "info", "http_port": 8080, "metadata": {', '}}, ' + CLOUD_JSON + '}\n', size,
                 lambda n: f'{"" if n == 0 else ", "}"owner-{n:06d}": "team-{n % 97:02d}@example.com"')


def nested_for(n, body):
    zeros = "[" + ",".join(["0"] * n) + "]"
    return f"gateway {{\n  log_level = [for a in {zeros}: [for b in {zeros}: {body}]]\n}}\n"


def nested_sum(n):
    xs = "[" + ",".join(str(i) for i in range(n)) + "]"
    return f"gateway {{\n  log_level = [for a in {xs}: [for b in {xs}: a + b]]\n}}\n"


def unknown_properties(k):
    return '{"gateway": {' + ",".join(['"a":0'] * k) + '}}\n'


def interpolations(k):
    return 'gateway {\n  log_level = "' + "${1}" * k + '"\n}\n'


def nested_tuples(k):
    return 'gateway {\n  log_level = [' + ",".join(["[1]"] * k) + ']\n}\n'


def items(k):
    return 'gateway {\n  log_level = [' + "1," * k + '1]\n}\n'


def json_items(k):
    return '{"gateway": {"log_level": [' + "1," * k + '1]}}\n'


def nfc_json(chars):
    """A JSON string of U+01D5, three code points each once decomposed."""
    return '{"gateway": {"log_level": "' + "\u01d5" * chars + '"}}\n'


def doubled(seed, levels):
    """An expression doubling the text seed levels times."""
    e = '"' + seed + '"'
    for _ in range(levels):
        e = '[for x in [' + e + '] : "${x}${x}"][0]'
    return e


def computed_metadata(count, seed, levels):
    """count metadata entries, each a text computed by doubling."""
    entries = "".join(f"    k{i} = {doubled(seed, levels)}\n" for i in range(count))
    return "gateway {\n  metadata = {\n" + entries + "  }\n}\n"


def repeated(seed_len, repeats):
    """A text of seed_len bytes repeated repeats[0] x repeats[1] x ... times."""
    e = '["' + "a" * seed_len + '"]'
    for n in repeats:
        e = "[for x in " + e + ' : "' + "${x}" * n + '"]'
    return e + "[0]"


def computed_attributes(repeats):
    """Every text attribute of the file (seven) a computed text: 30 MB each
    from 5 KB at 80 x 80 repeats."""
    text = repeated(4700, (80, repeats))
    return ("gateway {\n" + "".join(f"  {a} = {text}\n" for a in ("log_level", "cert_path")) + "}\n\ncloud {\n" +
            "".join(f"  {a} = {text}\n" for a in ("cred_file", "resource_name", "api_address", "auth_url",
                                                  "zarvo_address")) + "}\n")


def huge_exponents_for(n):
    zeros = "[" + ",".join(["0"] * n) + "]"
    return 'gateway {\n  log_level = "%{for a in ' + zeros + '}%{for b in ' + zeros + '}${1.5e323228000}%{endfor}%{endfor}"\n}\n'


def huge_exponents_json(k):
    return '{"gateway": {"metadata": {' + ", ".join(f'"k{i}": 1.5e323228000' for i in range(k)) + '}}}\n'


def blank_lines(n):
    return "\n" * n + REALISTIC


# name, suffix, maker
FILES = [
    ("realistic", ".zeft", lambda: REALISTIC),
    ("realistic", ".json", realistic_json),
    ("metadata 10KB", ".zeft", lambda: metadata_native(10_000)),
    ("metadata 10KB", ".json", lambda: metadata_json(10_000)),
    ("metadata 1MB", ".zeft", lambda: metadata_native(1_000_000)),
    ("metadata 1MB", ".json", lambda: metadata_json(1_000_000)),
    ("for 3000x3000 {}", ".zeft", lambda: nested_for(3000, "{}")),
    ("for 6000x6000 {}", ".zeft", lambda: nested_for(6000, "{}")),
    ("for 4000x4000 a+b", ".zeft", lambda: nested_sum(4000)),
    ("for 8000x8000 a+b", ".zeft", lambda: nested_sum(8000)),
    ("2.5M unknown props", ".json", lambda: unknown_properties(2_500_000)),
    ("5M unknown props", ".json", lambda: unknown_properties(5_000_000)),
    ("1M ${1}", ".zeft", lambda: interpolations(1_000_000)),
    ("2M ${1}", ".zeft", lambda: interpolations(2_000_000)),
    ("1M [1]", ".zeft", lambda: nested_tuples(1_000_000)),
    ("2M [1]", ".zeft", lambda: nested_tuples(2_000_000)),
    ("8M items", ".zeft", lambda: items(8_000_000)),
    ("16M items", ".zeft", lambda: items(16_000_000)),
    ("8M items", ".json", lambda: json_items(8_000_000)),
    ("16M items", ".json", lambda: json_items(16_000_000)),
    ("metadata 8MB", ".zeft", lambda: metadata_native(8_000_000)),
    ("metadata 8MB", ".json", lambda: metadata_json(8_000_000)),
    ("metadata 16MB", ".json", lambda: metadata_json(16_000_000)),
    # Normalisation work, computed texts, huge exponents, blank lines: each
    # at its size and at twice it.
    ("7.5M U+01D5 string", ".json", lambda: nfc_json(7_500_000)),
    ("15M U+01D5 string", ".json", lambda: nfc_json(15_000_000)),
    ("60MB of U+1F82", ".zeft", lambda: computed_metadata(1, "\u1f82" * 5, 22)),
    ("120MB of U+1F82", ".zeft", lambda: computed_metadata(1, "\u1f82" * 5, 23)),
    ("9 x 60MB of U+1F82", ".zeft", lambda: computed_metadata(9, "\u1f82" * 5, 22)),
    ("18 x 60MB of U+1F82", ".zeft", lambda: computed_metadata(18, "\u1f82" * 5, 22)),
    ("7 x 30MB computed", ".zeft", lambda: computed_metadata(7, "a" * 15, 21)),
    ("14 x 30MB computed", ".zeft", lambda: computed_metadata(14, "a" * 15, 21)),
    ("7 attrs x 30MB computed", ".zeft", lambda: computed_attributes(80)),
    ("7 attrs x 60MB computed", ".zeft", lambda: computed_attributes(160)),
    ("for 400x400 1.5e323228000", ".zeft", lambda: huge_exponents_for(400)),
    ("for 800x800 1.5e323228000", ".zeft", lambda: huge_exponents_for(800)),
    ("200k 1.5e323228000", ".json", lambda: huge_exponents_json(200_000)),
    ("400k 1.5e323228000", ".json", lambda: huge_exponents_json(400_000)),
    ("2.5M blank lines", ".zeft", lambda: blank_lines(2_500_000)),
    ("5M blank lines", ".zeft", lambda: blank_lines(5_000_000)),
]

MEMORY_LIMIT = 6 << 30  # address space of one run: a runaway run fails instead of swapping


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def measure(program, path, home):
    # wait4 gives the peak resident size of exactly this child.
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            limit()
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execve(program, [program, "run", "--config-file", path], env)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    return elapsed, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="")
    ap.add_argument("--runs", type=int, default=0, help="runs per file and program (default: 21 for small files, 3 else)")
    ap.add_argument("programs", nargs="+")
    args = ap.parse_args()
    only = [s for s in args.only.split(",") if s]
    with tempfile.TemporaryDirectory(prefix="filecost") as work:
        home = os.path.join(work, "home")
        os.mkdir(home)
        hdr = f"{'file':<28}{'size':>10}"
        for i, _ in enumerate(args.programs):
            hdr += f"   {'time[%d]' % i:>9} {'cpu[%d]' % i:>9} {'peak[%d]' % i:>10} {'st':>3}"
        print(hdr)
        print(" ".join(f"[{i}] {p}" for i, p in enumerate(args.programs)))
        for name, suffix, make in FILES:
            label = f"{name} ({suffix[1:]})"
            if only and not any(o in label for o in only):
                continue
            text = make()
            path = os.path.join(work, "config" + suffix)
            with open(path, "w") as f:
                f.write(text)
            runs = args.runs or (21 if len(text) < 2_000_000 and not any(w in name for w in ("for", "$", "U+", "computed", "e3")) else 3)
            results = [[] for _ in args.programs]
            for _ in range(runs):
                for i, p in enumerate(args.programs):
                    results[i].append(measure(p, path, home))
            row = f"{label:<28}{len(text):>10}"
            for res in results:
                t = statistics.median(r[0] for r in res)
                cpu = statistics.median(r[3] for r in res)
                peak = max(r[1] for r in res)
                st = res[-1][2]
                row += f"   {t * 1000:>7.1f}ms {cpu * 1000:>7.1f}ms {peak / 1e6:>8.1f}MB {st:>3}"
            print(row, flush=True)
            os.unlink(path)


if __name__ == "__main__":
    main()
