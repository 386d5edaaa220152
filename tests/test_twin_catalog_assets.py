"""The catalogue on the reference digital twin's asset tree (VLX_API_VIRTUAL_ASSETS_ROOT)."""

import importlib
import os
import sys
from pathlib import Path

import pytest

import vlx_api
from vlx_api import _twin_catalog as tc

ROOT = os.environ.get("VLX_API_VIRTUAL_ASSETS_ROOT")
pytestmark = pytest.mark.skipif(not ROOT, reason="VLX_API_VIRTUAL_ASSETS_ROOT is not set")


@pytest.fixture
def assets():
    root = Path(ROOT).resolve()
    assert (root / "data" / "assets").is_dir(), f"no asset tree at {root}; build it with `make native`"
    for cache in (tc.load_actuator_library, tc._get_library_path):
        cache.cache_clear()
    yield root
    for cache in (tc.load_actuator_library, tc._get_library_path):
        cache.cache_clear()


def test_real_tree_resolves(assets):
    assert tc._get_project_root() == assets
    bindings = tc.find_dtwin_bindings_root()
    assert bindings.parent == assets / "data" / "assets" / "actuators"
    assert bindings.name.startswith("digital_twin_libs_bindings_")

    models = tc.list_available_dtwin_artifacts()
    assert models and models == sorted(models)
    targets = tc.platform_artifact_targets()
    for model in models:
        paths = tc.resolve_dtwin_artifacts(model)
        assert paths.library.is_file() and paths.py_bindings.is_file()
        assert paths.library.parent == bindings
        assert paths.library.name.startswith(f"lib{model}_{targets[0]}.")


def test_real_catalogue_loads_and_names_existing_artifacts(assets):
    assert tc._get_library_path() == assets / "data" / "assets" / "actuators" / "actuators_library.yaml"
    catalogue = tc.load_actuator_library(None)  # the key get_actuator_spec uses
    names = tc.list_available_actuators()  # the artifact listing answers first
    assert set(names) <= set(catalogue)
    for name, spec in catalogue.items():
        assert tc.get_actuator_spec(name) is spec
        paths = spec.dtwin_paths
        assert paths is not None, f"{name} names no artifacts for {tc._get_platform_key()}"
        assert paths.library.is_file() and paths.py_bindings.is_file()
        assert isinstance(spec.mujoco_config, dict)
        torque = tc.resolve_torque_limit(spec.raw_spec)
        speed = tc.resolve_speed_limit(spec.raw_spec)
        assert isinstance(torque, float) and torque > 0
        assert isinstance(speed, float) and speed > 0


def test_real_catalogue_without_pydantic(assets, monkeypatch):
    monkeypatch.setitem(sys.modules, "pydantic", None)
    monkeypatch.setattr(vlx_api, "_twin_catalog", tc)
    monkeypatch.delitem(sys.modules, tc.__name__)
    plain = importlib.import_module(tc.__name__)
    assert plain.BaseModel is not tc.BaseModel
    def fields(catalogue):  # each import has its own record classes
        return {name: (s.dtwin_paths.library, s.dtwin_paths.py_bindings, s.mujoco_config, s.raw_spec)
                for name, s in catalogue.items()}

    assert fields(plain.load_actuator_library(None)) == fields(tc.load_actuator_library(None))


def test_text_annotations_resolve_in_the_module_namespace():
    import typing
    from pathlib import Path

    from vlx_api import _twin_catalog

    hints = typing.get_type_hints(_twin_catalog.resolve_dtwin_artifacts)
    assert hints["model_name"] is str and hints["return"] is _twin_catalog.DTwinPaths
    assert hints["bindings_root"] == str | Path | None
    assert _twin_catalog.resolve_dtwin_artifacts.__globals__ is vars(_twin_catalog)
