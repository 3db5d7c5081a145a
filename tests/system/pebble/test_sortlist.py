"""The view's sort list orders the addresses of addresses-by-name for the
requester, as it orders the A records the daemon sends over DNS."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from test_service import Daemon, sanitizer_clean  # noqa: E402

SORTLIST = ("  sortlist { { 127.0.0.1; { 192.0.2.12; 2001:db8::11; 192.0.2.11; }; };\n"
            "             { 127.0.0.3; { 192.0.2.10; }; }; };\n")


def test_sort_list_orders_the_addresses(program, tmp_path):
    d = Daemon(program, tmp_path, options_extra=SORTLIST)
    try:
        c = d.client()
        _, g = c.gabn("www.example.test")
        assert g["addrs"][:3] == ["192.0.2.12", "2001:db8::11", "192.0.2.11"]
        assert sorted(g["addrs"][3:]) == ["192.0.2.10", "2001:db8::10"]
        # The DNS answer to the same client puts its A records in the same order.
        a = [rr.address for rr in d.dns("www.example.test.", "A").answer[0]]
        assert a == [x for x in g["addrs"] if ":" not in x]
        # Another client, another order.
        import pbclient
        other = pbclient.Client(d.lwport, source="127.0.0.3")
        _, g3 = other.gabn("www.example.test", addrtypes=0x1)
        assert g3["addrs"][0] == "192.0.2.10"
    finally:
        assert d.p.stop() == 0
    sanitizer_clean(d.log())
