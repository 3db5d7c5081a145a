"""Keys of a zone that share a key tag, as real zones' keys may: a
signature is checked against each of them, not only the first."""
import pytest

from conftest import kestrel_anchor, rec
from test_validate import ask


@pytest.fixture(scope="module")
def kestrel(hierarchy, trap_server, tmp_path_factory):
    k = rec.Kestrel(tmp_path_factory.mktemp("tags"), hierarchy.hint, validation="yes",
                    body=kestrel_anchor(hierarchy.root_key))
    yield k
    k.stop()


def test_keys_sharing_a_tag_are_each_tried(kestrel):
    for _ in range(2):  # from the fetches, then from the cache
        assert ask(kestrel.addr, "www.onetag.lab.", "A")[:2] == ("NOERROR", True)
