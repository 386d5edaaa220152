"""The source distribution holds the sources, never a build tree."""

import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def source_tree_with_build_folder(tmp_path):
    tree = tmp_path / "src"
    ignore = shutil.ignore_patterns(".venv", "build", ".git", "__pycache__", "*.so")
    shutil.copytree(ROOT, tree, ignore=ignore)
    # What a build leaves behind: absolute paths in the cache, twin libraries,
    # a native folder of its own.
    (tree / "build" / "native" / "twin_assets").mkdir(parents=True)
    (tree / "build" / "native" / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={tree}\n")
    (tree / "build" / "native" / "twin_assets" / "libTWIN_x86_64.so").write_bytes(b"\x7fELF")
    (tree / "build" / "cp313-cp313-linux_x86_64" / "pyglue").mkdir(parents=True)
    (tree / "build" / "cp313-cp313-linux_x86_64" / "pyglue" / "stale.h").write_text("")
    return tree


def test_sdist_contains_sources_and_no_build_tree(tmp_path):
    pytest.importorskip("scikit_build_core")
    tree = source_tree_with_build_folder(tmp_path)
    out = tmp_path / "dist"
    out.mkdir()
    script = "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))"
    subprocess.run([sys.executable, "-c", script, str(out)], cwd=tree, check=True, capture_output=True)
    (archive,) = out.glob("*.tar.gz")
    with tarfile.open(archive) as tar:
        names = [name.split("/", 1)[1] for name in tar.getnames() if "/" in name]
    assert not [name for name in names if name.startswith("build/")]
    assert "pyglue/pyglue.h" in names
    assert "native/CMakeLists.txt" in names
    assert "src/vlx_api/velmor_actuator_virtual.cpp" in names
