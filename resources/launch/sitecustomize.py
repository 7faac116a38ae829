"""Loads the vocabulary-projection patch at every interpreter start in the container.

The patch lives next to this file as tavu4-lmhead-fp8.py, a name that cannot be
imported the usual way, so it is loaded from its path under a fixed module name.

A patch that fails to load must stop the interpreter: Python's site start-up only
prints a one-line note for an ordinary exception raised here and carries on, which
would leave the model server running without its patch. The failure is therefore
raised as a BaseException, which the start-up does not swallow.
"""

import importlib.util
import os
import sys

_MODULE_NAME = "tavu4_lmhead_fp8_experiment"
_PATCH_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tavu4-lmhead-fp8.py")


class PatchLoadError(BaseException):
    """The vocabulary-projection patch could not be loaded."""


def _load_patch():
    origin = importlib.util.spec_from_file_location(_MODULE_NAME, _PATCH_PATH)
    if origin is None or origin.loader is None:
        raise PatchLoadError(f"cannot load {_PATCH_PATH}")
    module = importlib.util.module_from_spec(origin)
    # Registered before it runs, as a regular import would be.
    sys.modules[_MODULE_NAME] = module
    try:
        origin.loader.exec_module(module)
    except Exception as exc:
        sys.modules.pop(_MODULE_NAME, None)
        raise PatchLoadError(f"{_PATCH_PATH} failed to load: {exc!r}") from exc
    except BaseException:
        sys.modules.pop(_MODULE_NAME, None)
        raise
    return module


_load_patch()
