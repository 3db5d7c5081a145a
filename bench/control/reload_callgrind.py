"""Instructions of `kctl reload` with unchanged zones: the daemon of a
build runs under callgrind, collecting only inside the reload command
(ns_server_reloadcommand, on the control task), and is reloaded ROUNDS
times without a change; prints the instructions per reload.

    /usr/bin/python3 bench/control/reload_callgrind.py BUILD_DIR [ZONES] [ROUNDS] [OUT]

OUT (default: a temporary directory, removed) keeps callgrind's file for
callgrind_annotate.  Instruction counts hold on a busy machine; times do not.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from control import free_port, wait_port

ZONE = "$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n NS ns\nns A 127.0.0.1\n"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    nzones = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    keep = sys.argv[4] if len(sys.argv) > 4 else None
    work = tempfile.mkdtemp(prefix="kestrel-reloadcg-")
    try:
        key = os.path.join(work, "kctl.key")
        subprocess.run([os.path.join(build, "bin", "kctl-confgen"), "-a", "-c", key],
                       check=True, capture_output=True)
        secret = open(key).read().split('secret "')[1].split('"')[0]
        cport, dport = free_port(), free_port()
        for i in range(nzones):
            with open(os.path.join(work, f"z{i}.bench.db"), "w") as f:
                f.write(ZONE)
        with open(os.path.join(work, "kestrel.conf"), "w") as f:
            f.write(f'options {{ listen-on port {dport} {{ 127.0.0.1; }}; '
                    'listen-on-v6 { none; };\n'
                    f' directory "{work}"; pid-file none; empty-zones-enable no; }};\n'
                    f'key "kctl-key" {{ algorithm hmac-md5; secret "{secret}"; }};\n'
                    f'controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} '
                    'keys { "kctl-key"; }; };\n')
            for i in range(nzones):
                f.write(f'zone "z{i}.bench" {{ type master; file "z{i}.bench.db"; }};\n')
        out = os.path.join(work, "callgrind.out")
        proc = subprocess.Popen(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--collect-atstart=no", "--toggle-collect=ns_server_reloadcommand*",
             os.path.join(build, "bin", "kestrel"), "-g", "-n", "1", "-c",
             os.path.join(work, "kestrel.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(cport, timeout=1200)
            kctl = [os.path.join(build, "bin", "kctl"), "-k", key, "-p", str(cport)]
            for _ in range(rounds):
                subprocess.run(kctl + ["reload"], check=True, capture_output=True, timeout=1200)
            # The loads the reload began finish before the daemon stops.
            subprocess.run(kctl + ["status"], check=True, capture_output=True, timeout=1200)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(1200)
        total = 0
        for line in open(out):
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                total = int(m.group(1))
        print(f"{nzones} zones, {rounds} reloads: {total} instructions, "
              f"{total / rounds / 1e6:.1f} M per reload")
        if keep:
            shutil.copy(out, keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
