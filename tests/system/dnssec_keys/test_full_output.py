"""The key tools' one line of output (the key's name, its new id, its
times) on a standard output that cannot take it: the run must fail, or a
script would go on with an empty name."""
import os
import subprocess

import pytest

from conftest import binary
from keyfiles import base_name, ok

CASES = [
    ("plover", ["-a", "ECDSAP256SHA256", "example."]),
    ("plover", ["-a", "HMAC-SHA256", "-b", "256", "-n", "HOST", "tsig."]),
    ("fulmar", ["{key}"]),
    ("avocet", ["-p", "all", "{key}"]),
    ("avocet", ["-I", "+1d", "{key}"]),
    ("curlew", ["{key}"]),
]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("tool,args", CASES, ids=lambda c: " ".join(c) if isinstance(c, list) else c)
def test_output_that_does_not_fit_fails(tmp_path, tool, args):
    key = base_name(ok("plover", "-a", "ECDSAP256SHA256", "-f", "KSK", "example.",
                       cwd=tmp_path).stdout)
    argv = [binary(tool)] + [a.format(key=key) for a in args]
    with open("/dev/full", "w") as full:
        r = subprocess.run(argv, cwd=tmp_path, stdout=full, stderr=subprocess.PIPE, text=True,
                           stdin=subprocess.DEVNULL, timeout=120)
    assert r.returncode == 1, r.stderr
    assert r.stderr.endswith("write error\n")
