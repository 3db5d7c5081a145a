"""With a wrong root key, everything below the root (which is everything)
is SERVFAIL: no answer can be proven or proven unsigned."""
from conftest import rec
from test_validate import CASES, ask


def test_wrong_root_key_fails_everything_secure(hierarchy, tmp_path):
    flags, proto, alg, key = hierarchy.root_key.split(" ", 3)
    # Another valid P-256 key: the real root key set matches nothing.
    wrong = "tMlnUtUMB18ayR+TibjX69tlAm2ObtL0lyo99TPKoY12u4tlTEk/sebc3oZuWfZPbZ2l8DVXT6OozxIDfW0ICw=="
    anchor = f'trusted-keys {{ . {flags} {proto} {alg} "{wrong}"; }};\n'
    k = rec.Kestrel(tmp_path / "wrong", hierarchy.hint, validation="yes", body=anchor)
    try:
        for name, rdtype, rcode, ad in CASES:
            got = ask(k.addr, name, rdtype)[:2]
            # Everything is below the root, whose keys match no anchor.
            assert got == ("SERVFAIL", False), (name, rdtype, got)
    finally:
        k.stop()
