"""Loads another folder's conftest, or a sibling test file, as a module
under a name of its own: every folder's own conftest takes the name
"conftest", so the shared ones cannot simply be imported."""
import importlib.util


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
