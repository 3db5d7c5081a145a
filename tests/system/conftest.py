"""Shared fixtures of the system tests: real programs on loopback.

`program` starts a binary on a free high port of 127.0.0.1, waits until it
is ready (a port answers, a file appears or a line is logged), and always
stops it by its own pid when the test ends, killing it if it lingers.
"""
import os
import random
import signal as signals
import socket
import subprocess
import time
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("KEL_BUILD_DIR",
                                Path(__file__).resolve().parents[2] / "build" / "check"))
BIN_DIR = BUILD_DIR / "bin"


def binary(name):
    path = BIN_DIR / name
    if not path.exists():
        pytest.skip(f"{name} is not built")
    return str(path)


def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _both_free(port):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            u.bind(("127.0.0.1", port))
            t.bind(("127.0.0.1", port))
    except OSError:
        return False
    return True


_handed_out = set()


def free_port(kind=socket.SOCK_DGRAM):
    """A port free for both UDP and TCP on 127.0.0.1 at the time of asking,
    and not handed out before in this process (two ports asked for one
    server before it binds either must differ).

    Taken below the kernel's ephemeral range when there is room: a port the
    kernel hands out can be handed again to any client socket of a test
    running in parallel before the server under test binds it."""
    low = _ephemeral_low()
    if low > 11000:
        rng = random.Random()
        for _ in range(200):
            port = rng.randrange(10000, low)
            if port not in _handed_out and _both_free(port):
                _handed_out.add(port)
                return port
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
        if port >= 10000 and port not in _handed_out and _both_free(port):
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port")


class Program:
    """One running program, stopped by its own pid."""

    def __init__(self, argv, cwd, env=None, stdin=subprocess.DEVNULL):
        self.argv = argv
        self.cwd = Path(cwd)
        self.stdout_path = self.cwd / (Path(argv[0]).name + ".stdout")
        self.stderr_path = self.cwd / (Path(argv[0]).name + ".stderr")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(argv, cwd=cwd, env=full_env, stdin=stdin,
                                     stdout=self._out, stderr=self._err)
        self.pid = self.proc.pid

    def stderr(self):
        self._err.flush()
        return self.stderr_path.read_text(errors="replace")

    def stdout(self):
        self._out.flush()
        return self.stdout_path.read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def wait_for(self, ready, timeout=60.0, what="ready"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            if not self.alive():
                raise AssertionError(
                    f"{self.argv[0]} exited with {self.proc.returncode} before {what}:\n"
                    + self.stderr()[-4000:])
            time.sleep(0.05)
        raise AssertionError(f"{self.argv[0]} not {what} after {timeout}s:\n"
                             + self.stderr()[-4000:])

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def stop(self, sig=signals.SIGTERM, timeout=60.0):
        """Stops the program and returns its exit status."""
        if self.alive():
            os.kill(self.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signals.SIGKILL)
                self.proc.wait(5)
        self._out.close()
        self._err.close()
        return self.proc.returncode


def wait_until(cond, timeout=60.0, what="condition"):
    """Polls until cond() is true; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def udp_ready(port, host="127.0.0.1", payload=b"\0" * 12):
    """True once something answers a datagram on the port."""
    def probe():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(payload, (host, port))
                s.recvfrom(65535)
                return True
            except OSError:
                return False
    return probe


def tcp_ready(port, host="127.0.0.1"):
    def probe():
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            return False
    return probe


@pytest.fixture
def program(tmp_path):
    """Factory: program(argv, ready=callable, cwd=tmp_path) -> Program.

    Every program started through it is stopped when the test ends."""
    started = []

    def start(argv, ready=None, cwd=None, env=None, timeout=60.0,
              stdin=subprocess.DEVNULL):
        p = Program([str(a) for a in argv], cwd or tmp_path, env=env, stdin=stdin)
        started.append(p)
        if ready is not None:
            p.wait_for(ready, timeout)
        return p

    yield start
    for p in reversed(started):
        p.stop()


@pytest.fixture
def port():
    return free_port()
