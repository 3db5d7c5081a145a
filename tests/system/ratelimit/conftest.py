"""What the rate-limiting tests share: the harness's helpers, the zone
every server of them serves, and the flooding source."""
from pathlib import Path

from loadmodule import load as _load

HERE = Path(__file__).resolve().parent
_system = _load("system_conftest", HERE.parent / "conftest.py")
binary = _system.binary
free_port = _system.free_port
wait_until = _system.wait_until
Program = _system.Program

ZONE = """$TTL 300
@ IN SOA ns.flood.test. admin.flood.test. 1 3600 900 604800 300
@ IN NS ns
ns IN A 127.0.0.1
www IN A 192.0.2.80
"""

FLOODER = "127.0.0.5"
