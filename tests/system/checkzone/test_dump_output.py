"""kestrel-compilezone -o: the zone is written beside the output file and
renamed over it once synced, so a link planted at the name is replaced
(its target untouched), a failed or killed dump leaves the old file, every
rdataset is written whatever its size, and a failed write is reported with
its reason, never as "done"."""
import os
import shutil
import signal
import stat
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

from conftest import binary

HERE = Path(__file__).resolve().parent
ZONE = HERE / "zones" / "valid" / "wildcard.db"


def compile_zone(args, cwd, **kw):
    return subprocess.run([binary("kestrel-compilezone"), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=600, **kw)


def listing(d):
    return sorted(p.name for p in Path(d).iterdir())


def big_zone(path, records=65000, size=1500):
    """One owner with `records` TXT records of about `size` octets each."""
    chunk = "x" * 244
    strings = " ".join(f'"{chunk}"' for _ in range(size // 250 - 1))
    with open(path, "w") as f:
        f.write("$TTL 300\n@ SOA ns admin 1 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\n")
        for i in range(records):
            f.write(f'big TXT "{i:06d}{chunk}" {strings}\n')


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.db"
    big_zone(path)
    return path


def test_a_link_at_the_output_is_replaced_not_followed(tmp_path):
    target = tmp_path / "precious"
    target.write_text("keep me\n")
    (tmp_path / "out.db").symlink_to(target)
    r = compile_zone(["-o", "out.db", "example", str(ZONE)], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "dump zone to out.db...done\n" in r.stdout
    assert target.read_text() == "keep me\n"
    out = tmp_path / "out.db"
    assert not out.is_symlink() and "IN SOA" in out.read_text()
    assert listing(tmp_path) == ["out.db", "precious"]


def test_an_existing_output_is_replaced_with_the_umask_mode(tmp_path):
    out = tmp_path / "out.db"
    out.write_text("old\n")
    r = compile_zone(["-o", "out.db", "example", str(ZONE)], tmp_path,
                     preexec_fn=lambda: os.umask(0o027))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "IN SOA" in out.read_text()
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    assert listing(tmp_path) == ["out.db"]


def test_every_record_of_a_large_rdataset_is_dumped(tmp_path, big):
    r = compile_zone(["-o", "out.db", "big.test", str(big)], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "dump zone to out.db...done\n" in r.stdout
    lines = [l for l in (tmp_path / "out.db").read_text().splitlines() if "TXT" in l]
    assert len(lines) == 65000
    assert len({l.split('"')[1][:6] for l in lines}) == 65000
    # The dump loads again; so does the relative style's, which leaves out
    # repeated owners (the writer's memory of the previous line is undone
    # with a line that had to wait for the buffer to drain).
    r = compile_zone(["-s", "relative", "-o", "relative.db", "big.test", "out.db"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    r = compile_zone(["-o", "again.db", "big.test", "relative.db"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "again.db").read_text() == (tmp_path / "out.db").read_text()


def test_a_full_device_is_a_failure_with_its_reason(tmp_path):
    r = compile_zone(["-o", "/dev/full", "example", str(ZONE)], tmp_path)
    assert r.returncode == 1
    assert "dump zone to /dev/full...failed\n" in r.stdout
    assert "done" not in r.stdout and "OK" not in r.stdout
    assert 'could not write output file "/dev/full": ran out of space' in r.stderr


def test_a_full_file_system_keeps_the_old_file(tmp_path):
    if shutil.which("unshare") is None:
        pytest.fail("unshare (util-linux) is needed to mount a small tmpfs")
    zone = tmp_path / "zone.db"
    big_zone(zone, records=400, size=500)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    script = textwrap.dedent(f"""\
        set -e
        mount -t tmpfs -o size=64k tmpfs {mnt}
        echo old > {mnt}/out.db
        set +e
        {binary("kestrel-compilezone")} -o {mnt}/out.db big.test {zone}
        echo "status=$?"
        echo "left=$(ls {mnt} | tr '\\n' ' ')"
        echo "content=$(cat {mnt}/out.db)"
        """)
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                       capture_output=True, text=True, timeout=120)
    assert "status=1\n" in r.stdout, r.stdout + r.stderr
    assert "...failed\n" in r.stdout and "OK" not in r.stdout
    assert f'could not write output file "{mnt}/out.db": ran out of space' in r.stderr
    assert "left=out.db \n" in r.stdout
    assert "content=old\n" in r.stdout


def test_a_killed_dump_leaves_the_old_file(tmp_path, big):
    out = tmp_path / "out.db"
    out.write_text("old\n")
    p = subprocess.Popen([binary("kestrel-compilezone"), "-o", "out.db", "big.test", str(big)],
                         cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 300
        while not any(n.startswith("tmp-") for n in listing(tmp_path)):
            assert p.poll() is None, "finished before its temporary file was seen"
            assert time.monotonic() < deadline, "no temporary file appeared"
            time.sleep(0.01)
        p.send_signal(signal.SIGKILL)
    finally:
        p.wait(timeout=60)
    assert out.read_text() == "old\n"


def test_devices_are_written_in_place_but_links_elsewhere_replaced(tmp_path):
    # /dev/stderr (a link under /dev) reaches its device.
    r = compile_zone(["-o", "/dev/stderr", "example", str(ZONE)], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "IN SOA" in r.stderr
    # A link planted elsewhere is replaced, even when it points at a device.
    (tmp_path / "out.db").symlink_to("/dev/null")
    r = compile_zone(["-o", "out.db", "example", str(ZONE)], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (tmp_path / "out.db").is_symlink()
    assert "IN SOA" in (tmp_path / "out.db").read_text()
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
