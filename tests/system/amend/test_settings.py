"""Settings of a run besides keys and servers: the random source, memory
and library debugging, the "debug", "answer" and "local" commands, and
servers given by host name."""
import pytest

CAP = "127.0.0.80"
UPDATE = "zone example.\nadd s.example. 300 A 192.0.2.1\nsend\n"


@pytest.fixture
def cap(capture):
    capture.clear()
    return capture


def test_random_source_file(cap, amend, tmp_path):
    f = tmp_path / "random"
    f.write_bytes(bytes(range(256)) * 16)
    r = amend("-R", str(f), input=f"server {CAP}\n" + UPDATE)
    assert r.returncode == 0, r.stderr
    assert len(cap.updates()) == 1


def test_random_source_that_cannot_be_read_is_fatal(amend, tmp_path):
    r = amend("-R", str(tmp_path / "none"), input="")
    assert r.returncode == 1
    assert r.stderr == "could not initialize entropy source: file not found\n"


def test_memory_and_library_debugging(cap, amend):
    r = amend("-M", "-L", "5", input=f"server {CAP}\n" + UPDATE)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "parse_args" in r.stderr
    assert "reset_system()" in r.stderr  # trace lines are on too


def test_debug_command_turns_on_debug_then_trace(cap, amend):
    r = amend(input=f"server {CAP}\ndebug\n" + UPDATE + "debug\nshow\n")
    assert r.returncode == 0, r.stderr
    assert "Sending update to 127.0.0.80#53\n" in r.stderr
    assert "show_message()" in r.stderr
    assert r.stderr.index("Sending update to") < r.stderr.index("show_message()")


def test_answer_without_a_reply_prints_nothing(amend):
    r = amend(input="answer\n")
    assert r.returncode == 0
    assert r.stdout == "" and r.stderr == ""


def test_local_source_address(cap, amend):
    r = amend(input=f"local 127.0.0.81\nserver {CAP}\n" + UPDATE)
    assert r.returncode == 0, r.stderr
    assert len(cap.updates()) == 1


def test_server_by_host_name(cap, ns, amend):
    ns.set_hosts(f"{CAP} master.test\n")
    r = amend(input="server master.test\n" + UPDATE)
    assert r.returncode == 0, r.stderr
    assert len(cap.updates()) == 1
    r = amend(input="server nowhere.invalid\n" + UPDATE)
    assert r.returncode == 1
    assert r.stderr.startswith("couldn't get address for 'nowhere.invalid': ")
