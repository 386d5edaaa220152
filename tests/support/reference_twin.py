"""The reference digital twin built by `make native`, found without the catalogue module.

The asset tree lives under ``$VLX_API_VIRTUAL_ASSETS_ROOT`` (``make pytest`` and
``make bench`` set it to ``build/native/twin_assets``). Two models: ``FULL``
with every optional export, ``MINIMAL`` without them.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

ROOT_VARIABLE = "VLX_API_VIRTUAL_ASSETS_ROOT"
FULL = "VLXTWIN_30"
MINIMAL = "VLXTWIN_30LITE"


def find(model: str):
    """(library, bindings) of one model as text, or None when the tree is not there."""
    root = os.environ.get(ROOT_VARIABLE)
    if not root:
        return None
    actuators = Path(root) / "data" / "assets" / "actuators"
    for bindings in sorted(actuators.glob(f"digital_twin_libs_bindings*/bindings_{model}_*.py")):
        target = bindings.stem[len(f"bindings_{model}_"):]
        if target.split("_", 1)[0] not in ("Intel", "AMD", "ARMCompatible", "Apple"):
            continue  # another model whose name starts with this one
        libraries = sorted(bindings.parent.glob(f"lib{model}_{target}.*"))
        if libraries:
            return str(libraries[0]), str(bindings)
    return None


def require(model: str):
    """(library, bindings) of one model as text; skips the calling test when the tree is not there."""
    paths = find(model)
    if paths is None:
        pytest.skip(f"{ROOT_VARIABLE} does not name a built reference twin")
    return paths
