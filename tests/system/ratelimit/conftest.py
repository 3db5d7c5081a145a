"""What the rate-limiting tests share: the harness's helpers, the zone
every server of them serves, and the flooding source."""
import importlib.util
from pathlib import Path

HERE = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("system_conftest", HERE.parent / "conftest.py")
_system = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_system)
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
