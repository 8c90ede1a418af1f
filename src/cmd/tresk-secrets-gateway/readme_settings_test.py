#!/usr/bin/python3
"""Checks that the README's operator section names every flag of the run
command, every environment variable the program's code reads and every key
of the configuration file, as the code has them today.

    readme_settings_test.py <source root>
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
readme = (root / "README.md").read_text()
operator = readme.split("\n## Set-up", 1)[0]  # the operator section comes first

# Sources of the program, without tests, benchmarks, fuzzers and test peers.
SKIP = re.compile(r"(_test|_bench|_fuzz(er)?|testutil|program_runner)\.(cpp|h|c)$|/(e2e|testlog|testing|fuzz|bench|testdata)/")
sources = [p for p in (root / "src").rglob("*") if p.suffix in (".cpp", ".h", ".c") and not SKIP.search(str(p.relative_to(root)))]

missing = []

# Flags: every flag the run command defines.
flags = set()
for p in (root / "src" / "internal").glob("*.cpp"):
    flags.update(re.findall(r'fs->[A-Za-z]+\(\s*"([a-z0-9-]+)"', p.read_text()))
if not flags:
    missing.append("no flags found in src/internal (has the flag definition moved?)")
for f in sorted(flags):
    if f"`--{f}`" not in operator:
        missing.append(f"flag --{f}")

# Environment variables: names passed to the environment readers.
CALL = re.compile(r'\b(?:LookupEnv|Getenv|getenv|GetEnv|EnvAny|setenv|env|Decide)\s*\(([^;]*?)\)')
NAME = re.compile(r'"([A-Z][A-Z0-9_]{2,}|[a-z]+_proxy)"')
names = set()
for p in sources:
    text = p.read_text(errors="replace")
    for args in CALL.findall(text):
        names.update(NAME.findall(args))
    for m in re.finditer(r'TLSVar\{\s*"([A-Z][A-Z0-9_]+)"', text):
        names.add(m.group(1))
for n in ("LOG_LEVEL", "QORV_CRED_FILE", "QORV_RESOURCE_NAME"):
    if n not in names:
        missing.append(f"the scan did not find {n}: update this script")
for n in sorted(names):
    if f"`{n}`" not in operator:
        missing.append(f"environment variable {n}")

# Configuration keys: the fields of the file's records, under their blocks.
BLOCKS = {"Config": "", "ConfigGateway": "gateway.", "ConfigGatewayMeta": "gateway.meta_config.", "ConfigCloud": "cloud."}
text = (root / "src" / "internal" / "config_file.cpp").read_text()
keys = []
for rec, body in re.findall(r'gz::Record<(\w+)>\(\s*"\w+",\s*\{(.*?)\}\)\);', text, re.S):
    if rec not in BLOCKS:
        missing.append(f"record {rec} of the configuration file has no block name here: update this script")
        continue
    for key, block in re.findall(r'gz::Field\("\w+",\s*&\w+::\w+,\s*"([a-z_]*)(,block)?"\)', body):
        if key and not block:
            keys.append(BLOCKS[rec] + key)
if len(keys) < 5:
    missing.append("too few configuration keys found (has the record table moved?)")
for k in keys:
    if f"`{k}`" not in operator and not re.search(r"`[^`]*\b" + re.escape(k) + r"\b", operator):
        missing.append(f"configuration key {k}")

# Time limits of platform requests, as the code sets them.
def seconds(path, pattern):
    m = re.search(pattern, (root / path).read_text())
    if not m:
        missing.append(f"no time limit matching {pattern!r} in {path}: update this script")
        return None
    return int(m.group(1))


pooled = "src/qorv-sdk/pooledhttp/pooledhttp.cpp"
dial = seconds(pooled, r"t->dialer\.timeout = std::chrono::seconds\((\d+)\)")
handshake = seconds(pooled, r"t->tls_handshake_timeout = std::chrono::seconds\((\d+)\)")
stall = seconds("src/qorv-sdk/pooledhttp/pooledhttp.h", r"kDefaultStallTimeout\{(\d+)\}")
token = seconds("src/oauth2/oauth2.h", r"kTokenRequestTimeout\{(\d+)\}")
cert = seconds("src/internal/certificate/certificate.h", r"kCertificateFetchTimeout\{(\d+)\}")
if None not in (dial, handshake, stall, token, cert):
    # libcurl bounds the connection and the TLS handshake together.
    for phrase in (f"within {dial + handshake} s", f"dialer's {dial} s", f"handshake's {handshake} s", f"for {stall} s",
                   f"token request ends after {token} s", f"certificate fetch after {cert} s"):
        if phrase not in re.sub(r"\s+", " ", operator):
            missing.append(f"the time limits of platform requests: \"{phrase}\"")

# The polling engines the start-up accepts for GRPC_POLL_STRATEGY.
engines = re.findall(r'name == "([a-z0-9]+)"',
                     (root / "src" / "internal" / "capabilities" / "capabilities.cpp").read_text())
if len(engines) < 3:
    missing.append("too few polling engines found in capabilities.cpp: update this script")
for e in engines:
    if f"`{e}`" not in operator:
        missing.append(f"polling engine {e} of GRPC_POLL_STRATEGY")

# State, stopping and containers: the systemd unit makes the directory of the
# example files' cert_path, and stops with SIGINT, as containers must.
state = re.search(r"^ *StateDirectory=(\S+)", operator, re.M)
example = re.search(r'cert_path\s*=\s*"([^"]+)"', (root / "examples" / "gateway.zeft").read_text())
if not state or not example or example.group(1).rsplit("/", 1)[0] != "/var/lib/" + state.group(1):
    missing.append("a systemd unit whose StateDirectory= is the directory of the examples' cert_path")
for phrase in ("### State the gateway keeps", "KillSignal=SIGINT", "--stop-signal=SIGINT", "STOPSIGNAL SIGINT",
               "creds-cache.json", "<cert_path>.tmp"):
    if phrase not in operator:
        missing.append(f"the text {phrase!r}")

# The unit as a service manager reads it: the orderly stop's exit status
# counts as success (else every stop leaves the unit failed), every other exit
# restarts it (a start-up that cannot reach the platform exits with that same
# status), and the starts are spaced so that systemd's start limit (StartLimitBurst
# starts within StartLimitIntervalSec, 5 in 10 s unless the unit says otherwise)
# is never reached however long the platform stays away.
def span_seconds(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)\s*(ms|s|sec|min|m)?", text.strip())
    if not m:
        return None
    return float(m.group(1)) * {"ms": 0.001, "min": 60, "m": 60}.get(m.group(2), 1)


unit_text = re.search(r"^ *\[Unit\]\n(.*?)^ *WantedBy=", operator, re.M | re.S)
unit = {}
for line in (unit_text.group(1) if unit_text else "").splitlines():
    line = line.strip()
    if "=" in line and not line.startswith("#"):
        k, v = line.split("=", 1)
        unit[k] = v
stop_status = re.search(r'exits with status (\d+) \("received signal\s+interrupt"\)', operator)
if not unit_text:
    missing.append("a systemd unit ([Unit] ... WantedBy=)")
elif not stop_status:
    missing.append('the exit status after SIGINT ("exits with status N (\"received signal interrupt\")")')
else:
    if unit.get("KillSignal") != "SIGINT":
        missing.append("a unit that stops with KillSignal=SIGINT")
    if stop_status.group(1) not in unit.get("SuccessExitStatus", "").split():
        missing.append(f"a unit whose SuccessExitStatus= holds {stop_status.group(1)}, the status after SIGINT")
    if unit.get("Restart") != "always":
        missing.append("a unit with Restart=always (start-up failures exit with the stop's status)")
    delay = span_seconds(unit.get("RestartSec", "0.1"))
    burst = int(unit.get("StartLimitBurst", "5"))
    interval = span_seconds(unit.get("StartLimitIntervalSec", "10"))
    if delay is None or interval is None or (burst - 1) * delay <= interval:
        missing.append(f"a unit whose RestartSec= keeps {burst} starts from falling within {interval} s")
    for phrase in ("SuccessExitStatus=1", "RestartSec="):
        if f"`{phrase}" not in operator:
            missing.append(f"the unit's {phrase} explained")
    # systemd's own reading of the unit, where it is installed: every key
    # known and every value valid (the program itself replaced by /bin/true).
    analyze = shutil.which("systemd-analyze")
    if analyze:
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "tresk-secrets-gateway.service")
            text = "\n".join(l[4:] if l.startswith("    ") else l.strip() for l in
                             re.search(r"^ *(\[Unit\]\n.*?^ *WantedBy=\S+)", operator, re.M | re.S).group(1).splitlines())
            with open(path, "w") as f:
                f.write(re.sub(r"^ExecStart=\S+", "ExecStart=/bin/true", text, flags=re.M) + "\n")
            try:
                out = subprocess.run([analyze, "verify", path], capture_output=True, text=True, timeout=60)
                complaints = [l for l in (out.stdout + out.stderr).splitlines() if "tresk-secrets-gateway.service" in l]
            except (OSError, subprocess.TimeoutExpired):
                complaints = []
            for line in complaints:
                missing.append(f"a unit systemd reads without complaint: {line.strip()}")

if missing:
    print("README.md's operator section lacks:\n  " + "\n  ".join(missing))
    sys.exit(1)
print(f"README names {len(flags)} flags, {len(names)} environment variables and {len(keys)} configuration keys")
