"""The interop layer's probe module (pyglue_probe.cpp), compiled for the tests.

``probe_dir`` is a folder holding the compiled ``_pyglue_probe`` extension,
built once per session with the C++ compiler against the tree's ``pyglue/``
headers and pybind11; ``probe`` is the module imported from there.
"""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pybind11
import pytest

SOURCE = Path(__file__).with_name("pyglue_probe.cpp")
PYGLUE = Path(__file__).resolve().parents[2] / "pyglue"


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("pyglue_probe")
    target = folder / f"_pyglue_probe{sysconfig.get_config_var('EXT_SUFFIX')}"
    compiler = os.environ.get("CXX", "c++")
    subprocess.run(
        [compiler, "-std=c++17", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra",
         "-I", str(PYGLUE), "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"],
         "-o", str(target), str(SOURCE)],
        check=True,
    )  # fmt: skip
    return folder


@pytest.fixture(scope="session")
def probe(probe_dir):
    sys.path.insert(0, str(probe_dir))
    try:
        return importlib.import_module("_pyglue_probe")
    finally:
        sys.path.remove(str(probe_dir))
