"""Loads another folder's conftest, or a sibling test file, as a module
under a name of its own: every folder's own conftest takes the name
"conftest", so the shared ones cannot simply be imported."""
import importlib.util
import sys


def load(name, path, conftest=None):
    """With conftest, the module's own "from conftest import ..." finds
    that module instead of the calling folder's conftest while it loads."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    if conftest is None:
        spec.loader.exec_module(module)
        return module
    own = sys.modules.get("conftest")
    sys.modules["conftest"] = conftest
    try:
        spec.loader.exec_module(module)
    finally:
        if own is None:
            del sys.modules["conftest"]
        else:
            sys.modules["conftest"] = own
    return module
