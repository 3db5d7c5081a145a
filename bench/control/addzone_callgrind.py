"""Instructions of `kctl addzone` and `kctl delzone` with ADDED zones
already added at run time: the daemon of a build runs under callgrind,
collecting only inside the two command handlers, and adds and deletes
ROUNDS zones; prints the instructions per addzone and per delzone, and
those of the first pair after the start apart (the first command in a
view takes in the new-zone file the load read).

    /usr/bin/python3 bench/control/addzone_callgrind.py BUILD_DIR [ADDED] [ROUNDS] [OUT]

The zones added before are written into the view's new-zone file before
the daemon starts (as a restart reads them back).  OUT (default: a
temporary directory, removed) keeps callgrind's file for
callgrind_annotate.  Instruction counts hold on a busy machine; times do
not.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from control import kestrel_conf, wait_port

HANDLERS = ("ns_server_add_zone", "ns_server_del_zone")


def inclusive(out):
    """Inclusive instructions of each handler, from callgrind_annotate."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                          check=True, capture_output=True, text=True).stdout
    found = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s.*\b(ns_server_(?:add|del)_zone)\b", line)
        if m and m.group(2) not in found:
            found[m.group(2)] = int(m.group(1).replace(",", ""))
    return found


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    added = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    keep = sys.argv[4] if len(sys.argv) > 4 else None
    work = tempfile.mkdtemp(prefix="kestrel-addzonecg-")
    try:
        key, cport, _ = kestrel_conf(build, work, " empty-zones-enable no;")
        with open(os.path.join(work, "_default.newzones"), "w") as f:
            for i in range(added):
                f.write(f'zone "a{i}.bench" {{ type master; file "z.db"; }};\n')
        out = os.path.join(work, "callgrind.out")
        toggles = [f"--toggle-collect={h}*" for h in HANDLERS]
        proc = subprocess.Popen(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--collect-atstart=no", *toggles,
             os.path.join(build, "bin", "kestrel"), "-g", "-n", "1", "-c",
             os.path.join(work, "kestrel.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
        try:
            wait_port(cport, timeout=1200)
            kctl = [os.path.join(build, "bin", "kctl"), "-k", key, "-p", str(cport)]
            for cmd in (["addzone", "first.bench", '{ type master; file "z.db"; };'],
                        ["delzone", "first.bench"]):
                subprocess.run(kctl + cmd, check=True, capture_output=True, timeout=1200)
            subprocess.run(["callgrind_control", "-d", "first", str(proc.pid)], check=True,
                           capture_output=True, timeout=1200)
            for i in range(rounds):
                subprocess.run(kctl + ["addzone", f"r{i}.bench", '{ type master; file "z.db"; };'],
                               check=True, capture_output=True, timeout=1200)
            for i in range(rounds):
                r = subprocess.run(kctl + ["delzone", f"r{i}.bench"], capture_output=True,
                                   text=True, timeout=1200)
                if r.returncode != 0:
                    sys.exit(f"delzone r{i}.bench: {r.stderr.strip()}")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(1200)
        parts = sorted(p for p in os.listdir(work) if p.startswith("callgrind.out."))
        first = inclusive(os.path.join(work, parts[0]))
        rest = inclusive(out)
        add, dele = (rest.get(h, 0) for h in HANDLERS)
        fadd, fdel = (first.get(h, 0) for h in HANDLERS)
        print(f"{added} added zones, {rounds} rounds: addzone {add / rounds / 1e6:.3f} M, "
              f"delzone {dele / rounds / 1e6:.3f} M instructions each; the first pair "
              f"{fadd / 1e6:.3f} M / {fdel / 1e6:.3f} M")
        if keep:
            shutil.copy(out, keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
