"""Run inside a private mount and network namespace (unshare): the
daemon on 127.0.0.1:53, the test's own resolver file and host database
order over the system's, then the C library's getent and the lightweight
resolver service asked the same names.  Prints one JSON document."""
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "pebble"))
import pbclient  # noqa: E402

kestrel, workdir, cases_json = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
cases = json.loads(cases_json)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
# getaddrinfo answers an IPv4 question only on a host with an IPv4 address
# beyond 127/8: the namespace gets one (on lo, nothing is routed).
subprocess.run(["ip", "addr", "add", "10.255.0.1/32", "dev", "lo"], check=True, timeout=30)
subprocess.run(["mount", "--make-rprivate", "/"], check=True, timeout=30)
for name in ("resolv.conf", "nsswitch.conf", "hosts"):
    subprocess.run(["mount", "--bind", str(workdir / name), f"/etc/{name}"], check=True,
                   timeout=30)

daemon = subprocess.Popen([kestrel, "-g", "-n", "1", "-p", "53", "-c", str(workdir / "k.conf")],
                          stdout=open(workdir / "kestrel.stdout", "wb"),
                          stderr=open(workdir / "kestrel.stderr", "wb"))
out = {"getent": {}, "service": {}}
try:
    deadline = time.monotonic() + 120
    while True:
        if daemon.poll() is not None:
            raise SystemExit("the daemon exited early")
        if "running" in (workdir / "kestrel.stderr").read_text(errors="replace"):
            break
        if time.monotonic() > deadline:
            raise SystemExit("the daemon is not running after 120 s")
        time.sleep(0.05)
    for case in cases:
        key = f'{case["ndots"]} {case["domains"]} {case["name"]}'
        env = dict(os.environ, RES_OPTIONS=f'ndots:{case["ndots"]}',
                   LOCALDOMAIN=case["domains"])
        r = subprocess.run(["getent", "ahostsv4", case["name"]], env=env, capture_output=True,
                           text=True, timeout=60)
        out["getent"][key] = sorted({line.split()[0] for line in r.stdout.splitlines()})
        c = pbclient.Client(case["port"])
        reply, g = c.gabn(case["name"], addrtypes=0x1)
        c.close()
        out["service"][key] = {"result": reply.result,
                               "addrs": sorted(g["addrs"]) if g else [],
                               "realname": g["realname"] if g else None}
finally:
    daemon.terminate()
    try:
        daemon.wait(60)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait(5)
out["status"] = daemon.returncode
print(json.dumps(out))
