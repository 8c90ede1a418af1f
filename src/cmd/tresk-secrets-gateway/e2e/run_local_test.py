#!/usr/bin/python3
"""run-local.sh leaves nothing behind: its work directory (credential file,
token cache, the stand-in's private keys) is removed when the gateway fails
at once and when the run is stopped with Ctrl-C (SIGINT to the process group).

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

# 2. Ctrl-C while the gateway runs against the stand-in.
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
    failures.append(f"the run did not start: {''.join(seen)[-2000:]}")
time.sleep(1.0)
os.killpg(p.pid, signal.SIGINT)
try:
    rest, _ = p.communicate(timeout=60)
except subprocess.TimeoutExpired:
    os.killpg(p.pid, signal.SIGKILL)
    rest, _ = p.communicate()
    failures.append("the run did not stop within 60 s of SIGINT")
if wd is not None and wd.exists():
    failures.append(f"work directory left behind after Ctrl-C: {wd}\n{rest[-2000:]}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("run-local.sh removed its work directory both ways")
