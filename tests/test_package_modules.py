"""What every module of the package shares: siblings imported with Python's
from-import rules, and an API that the standard reading tools understand."""

import importlib
import inspect
import pydoc
import subprocess
import sys
import types
from pathlib import Path

import pytest

import vlx_api
from vlx_api import _protocol

MODULES = [
    "_protocol", "_transport", "_twin_catalog", "_twin_runtime", "_velmor_actuator_base", "_vlx",
    "velmor_actuator", "velmor_actuator_real", "velmor_actuator_virtual", "velmor_cli", "vlx_over_usb",
]


def test_a_program_in_the_project_folder_imports_the_installed_package():
    # What a newcomer does after `make demo`: the README's example, run from
    # the project root with the venv's Python.
    script = (
        "import importlib, vlx_api\n"
        f"for name in {MODULES!r}:\n"
        "    importlib.import_module('vlx_api.' + name)\n"
        "from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual\n"
        "print(vlx_api.__file__)\n"
    )
    root = Path(__file__).resolve().parents[1]
    done = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == vlx_api.__file__


# ---------------------------------------------------------------------------
# Sibling imports: a bare `_protocol` that lacks the names a module takes from
# it counts as an import error of the bare road, so the package's own module
# is used, as `from _protocol import ...` would decide.

CHECKS = {
    "vlx_api._velmor_actuator_base": lambda m: m.VelmorActuatorBase.is_valid_actuator_address(16) is True,
    "vlx_api._vlx": lambda m: (m.VLX._MSG_START_BYTE, m.VLX._CRC_MAGIC_NUMBER) == (0xFE, 0xFD),
    "vlx_api.vlx_over_usb": lambda m: m.VLX._MSG_START_BYTE == 0xFE,
    "vlx_api.velmor_actuator_real": lambda m: m.VelmorActuatorBase.is_valid_actuator_address(0x3FFF) is False,
}


@pytest.fixture
def fresh_importers(monkeypatch):
    # Removed so the import below runs their bodies again; the originals are
    # put back afterwards (module table and package attributes), so other
    # tests keep the classes they hold.
    for name in CHECKS:
        monkeypatch.delitem(sys.modules, name, raising=False)
        short = name.rpartition(".")[2]
        if hasattr(vlx_api, short):
            monkeypatch.setattr(vlx_api, short, getattr(vlx_api, short))


@pytest.mark.parametrize("bare_from", ["sys.modules", "sys.path"])
@pytest.mark.parametrize("module", list(CHECKS))
def test_bare_sibling_lacking_the_names_falls_back_to_the_package(
    tmp_path, monkeypatch, fresh_importers, bare_from, module
):
    if bare_from == "sys.modules":
        monkeypatch.setitem(sys.modules, "_protocol", types.ModuleType("_protocol"))
    else:
        (tmp_path / "_protocol.py").write_text("UNRELATED = 1\n")
        monkeypatch.syspath_prepend(str(tmp_path))
        monkeypatch.delitem(sys.modules, "_protocol", raising=False)
    fresh = importlib.import_module(module)
    assert CHECKS[module](fresh)
    assert not hasattr(sys.modules["_protocol"], "is_valid_actuator_address")  # the bare one was found


# ---------------------------------------------------------------------------
# Reading tools: pydoc renders every module and inspect reads every signature.


def members_with_signatures(module):
    """Every function of the module and of its classes that carries a text signature."""
    seen = []
    for value in vars(module).values():
        owners = [value] if isinstance(value, type) and value.__module__ == module.__name__ else []
        candidates = [value] + [member for owner in owners for member in vars(owner).values()]
        for candidate in candidates:
            for fn in (getattr(candidate, "__func__", None), getattr(candidate, "fget", None), candidate):
                if getattr(fn, "__text_signature__", None) is not None and fn not in seen:
                    seen.append(fn)
    return seen


def test_the_function_type_names_its_module_as_text():
    function_type = type(_protocol.is_valid_actuator_address)
    assert function_type.__module__ == "vlx_api" and function_type.__qualname__ == "cpp_function"


@pytest.mark.parametrize("name", MODULES)
def test_pydoc_and_inspect_read_every_module(name):
    module = importlib.import_module(f"vlx_api.{name}")
    assert module.__name__ in pydoc.render_doc(module)
    function_type = type(_protocol.is_valid_actuator_address)
    for fn in members_with_signatures(module):
        inspect.signature(fn)
        assert isinstance(type(fn).__module__, str)
        if isinstance(fn, function_type):
            assert type(fn).__module__ == "vlx_api"
