"""kestrel-journalprint on journals the library wrote (through
kel-journaltool), on damaged files and on wrong command lines."""
import os
import subprocess

import pytest

from conftest import BIN_DIR, binary

SOA = "example. 300 IN SOA ns.example. hostmaster.example. {} 3600 900 604800 300"
TRANSACTIONS = [
    (["del " + SOA.format(1), "add " + SOA.format(2),
      "add www.example. 300 IN A 192.0.2.1", "add www.example. 300 IN AAAA 2001:db8::1"]),
    (["del " + SOA.format(2), "del www.example. 300 IN A 192.0.2.1",
      "add " + SOA.format(3), "add www.example. 300 IN A 192.0.2.2",
      'add txt.example. 60 IN TXT "two words" "and \\"quotes\\""']),
]
EXPECTED = """transaction 1 -> 2
del example. 300 IN SOA ns.example. hostmaster.example. 1 3600 900 604800 300
add example. 300 IN SOA ns.example. hostmaster.example. 2 3600 900 604800 300
add www.example. 300 IN A 192.0.2.1
add www.example. 300 IN AAAA 2001:db8::1
transaction 2 -> 3
del example. 300 IN SOA ns.example. hostmaster.example. 2 3600 900 604800 300
del www.example. 300 IN A 192.0.2.1
add example. 300 IN SOA ns.example. hostmaster.example. 3 3600 900 604800 300
add www.example. 300 IN A 192.0.2.2
add txt.example. 60 IN TXT "two words" "and \\"quotes\\""
"""


def write_journal(path, transactions, tmp_path):
    tool = BIN_DIR / "kel-journaltool"
    if not tool.exists():
        pytest.skip("kel-journaltool not built")
    tx = tmp_path / "tx.txt"
    tx.write_text("\n---\n".join("\n".join(t) for t in transactions) + "\n")
    subprocess.run([str(tool), "write", str(path), str(tx)], check=True)


def run(args):
    return subprocess.run([binary("kestrel-journalprint")] + args, capture_output=True,
                          text=True, timeout=60)


def test_prints_every_transaction(tmp_path):
    j = tmp_path / "zone.jnl"
    write_journal(j, TRANSACTIONS, tmp_path)
    r = run([str(j)])
    assert (r.returncode, r.stdout, r.stderr) == (0, EXPECTED, "")


@pytest.mark.parametrize("args", [[], ["a", "b"]])
def test_usage(args):
    r = run(args)
    assert r.returncode == 1
    assert r.stdout.startswith("usage: ") and r.stdout.endswith(" journal\n")
    assert r.stderr == ""


def test_not_a_journal(tmp_path):
    f = tmp_path / "zone.db"
    f.write_text("$TTL 300\n" * 200)
    r = run([str(f)])
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "journal format not recognized\n"


def test_missing_file_is_logged(tmp_path):
    r = run([str(tmp_path / "none.jnl")])
    assert r.returncode == 1 and r.stdout == ""
    assert "none.jnl" in r.stderr and "not found" in r.stderr


def test_a_journal_reached_through_a_link_is_printed(tmp_path):
    j = tmp_path / "zone.jnl"
    write_journal(j, TRANSACTIONS, tmp_path)
    (tmp_path / "link.jnl").symlink_to(j)
    r = run([str(tmp_path / "link.jnl")])
    assert (r.returncode, r.stdout, r.stderr) == (0, EXPECTED, "")


def test_cut_journal_prints_what_is_whole(tmp_path):
    j = tmp_path / "zone.jnl"
    write_journal(j, TRANSACTIONS, tmp_path)
    data = j.read_bytes()
    j.write_bytes(data[:-10])
    r = run([str(j)])
    assert r.returncode == 1
    assert r.stdout == EXPECTED.split("transaction 2 -> 3\n")[0]
    assert "printed 1 of 2 transactions" in r.stderr



@pytest.mark.parametrize("closed", [False, True], ids=["full", "closed"])
def test_output_that_cannot_be_written_says_so(tmp_path, closed):
    j = tmp_path / "zone.jnl"
    write_journal(j, TRANSACTIONS, tmp_path)
    with open("/dev/full", "wb") as full:
        r = subprocess.run([binary("kestrel-journalprint"), str(j)], stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=60,
                           preexec_fn=(lambda: os.close(1)) if closed else None)
    assert r.returncode == 1
    assert "zone.jnl: write error" in r.stderr
