"""cmake --install into a temporary prefix: the daemon (with pebbled as a
link to it) and the operator's tools are installed, nothing of the test
helpers, unit tests or benchmarks, and the installed programs run."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN_DIR, BUILD_DIR

# The 22 tools (the zone checker also as the compiler); those built so far
# must be installed.
TOOLS = ["sift", "host", "quiz", "heron", "egret", "plover", "bittern", "avocet", "curlew",
         "dunlin", "fulmar", "amend", "kctl", "kctl-confgen", "gannet", "kestrel-checkconf",
         "kestrel-checkzone", "kestrel-compilezone", "kestrel-journalprint", "shrike", "ibis",
         "petrel", "merlin"]
BUILT = [t for t in TOOLS if (BIN_DIR / t).is_file()]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    r = subprocess.run([shutil.which("cmake") or "cmake", "--install", str(BUILD_DIR),
                        "--prefix", str(root)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def installed(prefix):
    return sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*")
                  if p.is_file() or p.is_symlink())


def test_the_daemon_and_the_tools_are_installed(prefix):
    files = installed(prefix)
    assert "sbin/kestrel" in files and "sbin/pebbled" in files, files
    assert "sift" in BUILT and "kestrel-compilezone" in BUILT
    for name in BUILT:
        assert f"bin/{name}" in files, files
        assert (prefix / "bin" / name).read_bytes() == (BIN_DIR / name).read_bytes(), name
    for f in files:
        assert os.access(prefix / f, os.X_OK), f
    pebbled = prefix / "sbin" / "pebbled"
    assert pebbled.is_symlink() and os.readlink(pebbled) == "kestrel"


def test_helpers_tests_and_benchmarks_stay_out(prefix):
    for f in installed(prefix):
        base = Path(f).name
        assert not base.startswith(("unit_", "bench_", "fuzz_", "kel-")), f
        assert f.startswith(("bin/", "sbin/")), f


@pytest.mark.parametrize("name", ["kestrel", "pebbled"])
def test_installed_daemon_runs(prefix, name):
    r = subprocess.run([str(prefix / "sbin" / name), "-v"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("\n") == 1 and r.stdout.strip(), r.stdout


def test_pebbled_runs_in_its_own_mode(prefix):
    # The link's name selects the lightweight-resolver mode: its own usage.
    r = subprocess.run([str(prefix / "sbin" / "pebbled"), "-h"], capture_output=True,
                       text=True, timeout=60)
    assert r.stderr.startswith("usage: pebbled "), r.stderr
    r = subprocess.run([str(prefix / "sbin" / "kestrel"), "-h"], capture_output=True,
                       text=True, timeout=60)
    assert not r.stderr.startswith("usage: pebbled "), r.stderr
