"""petrel: files of random bytes, written beside their name with mode 0600
and renamed over it."""
import os
import resource
import signal
import stat
import subprocess
import zlib

import pytest

from conftest import binary

USAGE = "usage: petrel [-n 2..9] k file\n"


def run(*args, cwd, umask=None):
    def preexec():
        if umask is not None:
            os.umask(umask)
    return subprocess.run([binary("petrel"), *args], capture_output=True, text=True,
                          cwd=cwd, preexec_fn=preexec)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("k", [0, 1, 3, 64])
def test_size_and_mode(tmp_path, k):
    r = run(str(k), "out", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert (tmp_path / "out").stat().st_size == k * 1024
    assert mode(tmp_path / "out") == 0o600


def test_mode_whatever_the_umask(tmp_path):
    r = run("1", "out", cwd=tmp_path, umask=0)
    assert r.returncode == 0
    assert mode(tmp_path / "out") == 0o600


def test_two_runs_differ_and_do_not_compress(tmp_path):
    assert run("64", "a", cwd=tmp_path).returncode == 0
    assert run("64", "b", cwd=tmp_path).returncode == 0
    a = (tmp_path / "a").read_bytes()
    b = (tmp_path / "b").read_bytes()
    assert a != b
    assert len(zlib.compress(a, 9)) > len(a)
    # No byte value is grossly over-represented.
    counts = [a.count(bytes([v])) for v in range(256)]
    assert max(counts) < 3 * len(a) / 256


def test_numbered_files(tmp_path):
    r = run("-n", "3", "2", "rnd", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["rnd1", "rnd2", "rnd3"]
    contents = [(tmp_path / n).read_bytes() for n in names]
    assert all(len(c) == 2048 for c in contents)
    assert len(set(contents)) == 3
    assert all(mode(tmp_path / n) == 0o600 for n in names)


@pytest.mark.parametrize("args", [
    ["-n", "1", "1", "x"], ["-n", "10", "1", "x"], ["-n", "3x", "1", "x"],
    ["-n", "", "1", "x"], ["2x", "x"], ["", "x"], ["-1", "x"], ["+1", "x"],
    ["4194304", "x"], ["1"], ["1", "x", "y"], [], ["-h"], ["-?"], ["-n"],
])
def test_usage(tmp_path, args):
    r = run(*args, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.endswith(USAGE)
    assert list(tmp_path.iterdir()) == []


def test_invalid_option(tmp_path):
    r = run("-x", "1", "out", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == "petrel: invalid argument -x\n" + USAGE


def test_a_link_at_the_name_is_replaced_not_followed(tmp_path):
    target = tmp_path / "target"
    target.write_text("precious")
    (tmp_path / "out").symlink_to(target)
    r = run("1", "out", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert target.read_text() == "precious"
    assert not (tmp_path / "out").is_symlink()
    assert (tmp_path / "out").stat().st_size == 1024
    assert mode(tmp_path / "out") == 0o600
    # A dangling link is replaced the same way, creating nothing at its target.
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    assert run("1", "dangling", cwd=tmp_path).returncode == 0
    assert not (tmp_path / "nowhere").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dangling", "out", "target"]


def test_an_existing_file_gets_fresh_data(tmp_path):
    out = tmp_path / "out"
    assert run("2", "out", cwd=tmp_path).returncode == 0
    first = out.read_bytes()
    out.chmod(0o644)
    r = run("2", "out", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert len(out.read_bytes()) == 2048 and out.read_bytes() != first
    assert mode(out) == 0o600
    assert [p.name for p in tmp_path.iterdir()] == ["out"]


def test_numbered_set_rewrites_existing_members(tmp_path):
    (tmp_path / "rnd2").write_text("old")
    r = run("-n", "3", "1", "rnd", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rnd1", "rnd2", "rnd3"]
    assert (tmp_path / "rnd2").stat().st_size == 1024


def test_missing_directory(tmp_path):
    r = run("1", "no/such/file", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == "failed to open no/such/file\n"


def test_write_error(tmp_path):
    # A file size limit makes the writes fail (EFBIG, the signal ignored):
    # the failure is reported, never a short file with status 0.
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
    (tmp_path / "big").write_text("old")
    r = subprocess.run([binary("petrel"), "64", "big"], capture_output=True, text=True,
                       cwd=tmp_path, preexec_fn=limit)
    assert r.returncode == 1
    assert r.stdout == "error writing to big\n"
    # The old file stays whole, and no temporary file is left beside it.
    assert (tmp_path / "big").read_text() == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["big"]


def test_only_files_and_links_are_replaced(tmp_path):
    (tmp_path / "dir").mkdir()
    os.mkfifo(tmp_path / "fifo")
    for name in ("dir", "fifo"):
        r = run("1", name, cwd=tmp_path)
        assert r.returncode == 1
        assert r.stdout == f"failed to open {name}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir", "fifo"]
    assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)
