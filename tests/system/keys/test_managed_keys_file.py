"""The managed-keys file follows `managed-keys-directory`: a reload that
names another directory writes the keys' state there, so that the next
start reads it instead of trusting the initial keys afresh."""
import time

import pytest

from conftest import Kestrel, sanitizer_clean

# A P-256 key-signing key made for this test (public part only).
ANCHOR = ('257 3 13 "9i3qv90OcloMhecO69MtaIqDaXkOaXBWSffaWPzsfFKILggRdl8dyuOhsYIh'
          'zc1XaOiOHyLNvYmLyZ7S8btAew=="')
BODY = f"managed-keys {{ . initial-key {ANCHOR}; }};\n"


def options(directory):
    return f'  managed-keys-directory "{directory}";\n  dnssec-validation yes;\n'


def keydata(path, bound=30.0):
    """The KEYDATA lines of a managed-keys file, once it has them."""
    deadline = time.monotonic() + bound
    while True:
        if path.exists():
            lines = sorted(l for l in path.read_text().splitlines() if " KEYDATA " in l)
            if lines:
                return lines
        if time.monotonic() > deadline:
            pytest.fail(f"no keys in {path}")
        time.sleep(0.2)


def test_a_reload_into_another_directory_takes_the_state_along(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    k = Kestrel(tmp_path, BODY, options=options(first), listen6=False)
    try:
        before = keydata(first / "managed-keys.wren")
        k.write_conf(BODY, options(second))
        k.reload()
        assert keydata(second / "managed-keys.wren") == before
    finally:
        k.stop()
    sanitizer_clean(k.log())
