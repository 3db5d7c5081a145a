"""The defaults on both sides, in a network and mount namespace of the
test's own: without a controls statement the daemon listens on 127.0.0.1
port 953 keyed by the automatic key file, and kctl with neither kctl.conf
nor options finds the same key file and the same address."""
import os
import shutil
import subprocess

import pytest

from conftest import binary

SCRIPT = r"""
set -e
ip link set lo up
mount -t tmpfs tmpfs /usr/local/etc
"$CONFGEN" -a >/dev/null 2>&1
cd "$WORK"
"$KESTREL" -g -c "$WORK/kestrel.conf" >"$WORK/kestrel.log" 2>&1 &
pid=$!
for i in $(seq 1 600); do
  grep -q "running" "$WORK/kestrel.log" && break
  sleep 0.1
done
set +e
"$KCTL" status >"$WORK/status.out" 2>"$WORK/status.err"
echo $? >"$WORK/status.rc"
rm /usr/local/etc/kctl.key
"$KCTL" status >"$WORK/nokey.out" 2>"$WORK/nokey.err"
echo $? >"$WORK/nokey.rc"
kill $pid
wait $pid
"""


def test_default_listener_and_key_file(tmp_path):
    if shutil.which("unshare") is None:
        pytest.fail("unshare (util-linux) is needed")
    (tmp_path / "kestrel.conf").write_text(
        'options { listen-on port 15399 { 127.0.0.1; }; listen-on-v6 { none; };\n'
        f'  directory "{tmp_path}"; pid-file none; }};\n')
    env = dict(os.environ, CONFGEN=binary("kctl-confgen"), KESTREL=binary("kestrel"),
               KCTL=binary("kctl"), WORK=str(tmp_path), ASAN_OPTIONS="detect_leaks=1")
    r = subprocess.run(["unshare", "-mn", "--propagation", "private", "sh", "-c", SCRIPT],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    log = (tmp_path / "kestrel.log").read_text()
    assert "command channel listening on 127.0.0.1#953" in log
    assert (tmp_path / "status.rc").read_text().strip() == "0", (tmp_path / "status.err").read_text()
    assert (tmp_path / "status.out").read_text().rstrip().endswith("server is up and running")
    assert (tmp_path / "nokey.rc").read_text().strip() == "1"
    assert (tmp_path / "nokey.err").read_text() == (
        "kctl: neither /usr/local/etc/kctl.conf nor /usr/local/etc/kctl.key was found\n")
