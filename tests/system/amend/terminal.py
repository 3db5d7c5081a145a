"""A program in the test namespace with a terminal on its standard input and
output (standard error stays a pipe)."""
import os
import pty
import select
import subprocess
import time


class Terminal:
    def __init__(self, ns, args):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(ns.argv(args), stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE)
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=30):
        """Waits until the program has written `text` (bounded)."""
        deadline = time.monotonic() + timeout
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} in {self.seen!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        assert text.encode() in self.seen, self.seen

    def send(self, line):
        os.write(self.master, line.encode() + b"\n")

    def close(self):
        """Waits for the end; returns the exit status and standard error."""
        try:
            self.proc.wait(60)
        finally:
            os.close(self.master)
        return self.proc.returncode, self.proc.stderr.read().decode()
