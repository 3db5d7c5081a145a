"""Resolver settings of the configuration: the warning for a configured
view with neither root hints nor a root zone of its own (never for the
built-in view), and disable-algorithms entries, whose algorithms are
given by mnemonic or number and whose bad entries fail the load."""
import re
import time

import pytest

from conftest import Kestrel, refused_load

CH_ROOT_ZONE = """$TTL 3600
@ CH SOA ns. hostmaster. 1 3600 600 86400 3600
@ CH NS ns.
ns CH A 127.0.0.1
"""


def test_no_root_hints_warning_names_only_the_views_without_hints(netns, hierarchy, tmp_path):
    (tmp_path / "k").mkdir()
    (tmp_path / "k" / "ch-root.zone").write_text(CH_ROOT_ZONE)
    body = ('view "inside" in { match-clients { any; }; };\n'
            # class CHAOS: no built-in hints
            'view "bare" chaos { match-clients { any; }; };\n'
            'view "rooted" chaos { match-clients { any; };\n'
            '  zone "." chaos { type master; file "ch-root.zone"; }; };\n')
    k = Kestrel(tmp_path / "k", hierarchy.hint, body=body, hint_zone=False)
    try:
        warned = re.findall(r"no root hints for view '([^']*)'", k.log())
        # Not "inside" (built-in hints), not "rooted" (its own root zone),
        # not the built-in view.
        assert warned == ["bare"], k.log()[-3000:]
    finally:
        k.stop()


def test_disable_algorithms_by_mnemonic_and_number_load(netns, hierarchy, tmp_path):
    k = Kestrel(tmp_path / "k", hierarchy.hint,
                extra_options='  disable-algorithms "example.lab." { RSAMD5; 8; };\n'
                              '  disable-algorithms "." { ECDSAP256SHA256; };\n')
    try:
        assert "invalid algorithm" not in k.log()
        assert k.query("www.example.lab.").rcode() == 0
    finally:
        k.stop()


@pytest.mark.parametrize("algorithms", ["300", "NOSUCHALG", "RSASHA256; -1"])
def test_a_bad_disable_algorithms_entry_fails_the_load(netns, tmp_path, algorithms):
    err = refused_load(tmp_path, f'disable-algorithms "example.lab." {{ {algorithms}; }};')
    assert "invalid algorithm" in err
