#!/usr/bin/python3
"""run-local.sh leaves nothing behind: its work directory (credential file,
token cache, the stand-in's private keys) is removed when the gateway fails
at once and when the run is stopped with Ctrl-C (SIGINT to the process group),
and a SIGINT or SIGTERM sent to the script alone stops the gateway (passed on
as SIGINT) within seconds, the script waiting for it.

    run_local_test.py <tresk-secrets-gateway>
"""
import os
import pathlib
import signal
import subprocess
import sys
import time

here = pathlib.Path(__file__).resolve().parent
script = here / "run-local.sh"
gateway = sys.argv[1]
env = dict(os.environ, TRESK_LOCAL_HTTP_PORT="0")
failures = []


def work_dir(lines):
    for line in lines:
        if line.startswith("work directory: "):
            return pathlib.Path(line.split(": ", 1)[1].strip())
    return None


# 1. The gateway refuses its flags and the script ends by itself.
r = subprocess.run(["bash", str(script), gateway, "--no-such-flag"], env=env, capture_output=True, text=True,
                   timeout=60, stdin=subprocess.DEVNULL)
wd = work_dir(r.stdout.splitlines())
if wd is None:
    failures.append(f"no work directory printed: {r.stdout!r} {r.stderr[-2000:]!r}")
elif wd.exists():
    failures.append(f"work directory left behind after a failed start: {wd}")

def gateways_of(wd):
    """Processes of the gateway binary run for work directory wd."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = pathlib.Path("/proc", pid, "cmdline").read_bytes()
        except OSError:
            continue
        args = cmdline.split(b"\0")
        if args and args[0].endswith(b"tresk-secrets-gateway") and str(wd).encode() in cmdline:
            pids.append(int(pid))
    return pids


# 2. Ctrl-C while the gateway runs against the stand-in (SIGINT to the whole
# process group, as a terminal sends it); then SIGINT and SIGTERM to the
# script alone, as a service manager or kill(1) sends them.
for how, sig, limit in (("Ctrl-C", signal.SIGINT, 60), ("SIGINT to the script", signal.SIGINT, 20),
                        ("SIGTERM to the script", signal.SIGTERM, 20)):
    p = subprocess.Popen(["bash", str(script), gateway], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, stdin=subprocess.DEVNULL, start_new_session=True)
    seen = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        seen.append(line)
        if line.startswith("api "):
            break
    wd = work_dir(seen)
    if wd is None or not wd.exists():
        failures.append(f"{how}: the run did not start: {''.join(seen)[-2000:]}")
    time.sleep(1.0)
    running = gateways_of(wd) if wd is not None else []
    if not running:
        failures.append(f"{how}: no gateway process found for {wd}")
    sent = time.monotonic()
    if how == "Ctrl-C":
        os.killpg(p.pid, sig)
    else:
        os.kill(p.pid, sig)
    try:
        rest, _ = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        rest, _ = p.communicate()
        failures.append(f"{how}: the run did not stop within {limit} s")
    if wd is not None and wd.exists():
        failures.append(f"{how}: work directory left behind: {wd}\n{rest[-2000:]}")
    if how != "Ctrl-C" and "gateway exited with status 1" not in rest:
        failures.append(f"{how}: the gateway did not end by its orderly stop:\n{rest[-2000:]}")
    left = [pid for pid in running if pathlib.Path("/proc", str(pid)).exists()]
    if left:
        failures.append(f"{how}: gateway processes {left} still running")
    print(f"{how}: stopped after {time.monotonic() - sent:.1f} s")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("run-local.sh stopped the gateway and removed its work directory every way")
