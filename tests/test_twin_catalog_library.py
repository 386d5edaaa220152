"""Digital-twin catalogue: schema and optional libraries, catalogue loading, lookup and limits."""

import copy
import importlib
import inspect
import os
import sys
import types
from collections import OrderedDict
from pathlib import Path

import pydantic
import pytest
import yaml

import vlx_api
from vlx_api import _twin_catalog as tc

ENV = "VLX_API_VIRTUAL_ASSETS_ROOT"
MODULE = "vlx_api._twin_catalog"
MODELS = [
    "DTwinPlatformSpec", "ProductOverview", "RatedOperatingPoint", "PeakOperatingPoint", "OperatingPoints",
    "PerformanceSpec", "TemperatureThresholds", "InternalTemperatureLimits", "SafetyLimits", "GeometrySpec",
    "InertiaSpec", "FrictionSpec", "PackagingConnectivity", "MechanicalSpec", "ElectricalSpec",
    "TechnicalSpecifications", "SimulationSpec", "ControlSpec", "ActuatorLibraryEntry",
]


def fresh_import(monkeypatch, hide=(), replace=None):
    """Imports the catalogue module anew, with some libraries hidden or replaced."""
    for name in hide:
        monkeypatch.setitem(sys.modules, name, None)
    for name, module in (replace or {}).items():
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr(vlx_api, "_twin_catalog", tc)
    monkeypatch.delitem(sys.modules, MODULE)
    return importlib.import_module(MODULE)


@pytest.fixture(params=["pydantic", "fallback"])
def cat(request, monkeypatch):
    """The catalogue module with pydantic, and a fresh import of it without."""
    module = tc if request.param == "pydantic" else fresh_import(monkeypatch, hide=["pydantic"])
    caches = (module.load_actuator_library, module._get_library_path)
    for cache in caches:
        cache.cache_clear()
    monkeypatch.setattr(module, "_get_platform_key", lambda: "linux64_intel")
    yield module
    for cache in caches:
        cache.cache_clear()


@pytest.fixture
def no_roots(tmp_path, monkeypatch):
    """No environment root, and package and workspace roots inside the test's directory."""
    monkeypatch.delenv(ENV, raising=False)
    pkg = tmp_path / "ws" / "pkgroot"
    monkeypatch.setattr(tc, "__file__", str(pkg / "vlx_api" / "_twin_catalog.so"))
    return pkg


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def write_catalog(path, data):
    return write(path, yaml.safe_dump(data, sort_keys=False))


def entry(platform=None, mujoco=None, key="linux64_intel", **extra):
    spec = dict(extra)
    simulation = {}
    if mujoco is not None:
        simulation["mujoco"] = mujoco
    if platform is not None:
        simulation["dtwin_model"] = {key: platform}
    if simulation:
        spec["simulation"] = simulation
    return spec


# ---------------------------------------------------------------------------
# Schema and optional libraries


def test_pydantic_models():
    assert tc.BaseModel is pydantic.BaseModel and tc.ValidationError is pydantic.ValidationError
    assert tc.ConfigDict is pydantic.ConfigDict and tc.yaml is yaml
    assert tc.ActuatorBaseModel.model_config == {"extra": "allow"}
    for name in MODELS:
        model = getattr(tc, name)
        assert issubclass(model, tc.ActuatorBaseModel) and model.__doc__ is None
        assert model.__module__ == MODULE and model.__qualname__ == name
    assert list(tc.ActuatorLibraryEntry.model_fields) == [
        "type", "gear_ratio", "rotor_inertia", "rotor_inertia_kgm2", "nominal_torque", "peak_torque",
        "max_velocity", "mass", "product_overview", "technical_specifications", "simulation", "control",
    ]
    assert list(tc.InertiaSpec.model_fields) == ["rotor_inertia_kgm2", "output_inertia_total_kgm2", "source"]
    assert tc.SimulationSpec.__annotations__["dtwin_model"] == (dict[str, tc.DTwinPlatformSpec] | None)
    assert tc.ControlSpec.__annotations__["default_parameters"] == (dict[str, float | int | None] | None)


def test_pydantic_validation_rules():
    validate = tc.ActuatorLibraryEntry.model_validate
    nested_extra = {
        "unknown": 1,
        "technical_specifications": {"performance": {"operating_points": {"peak": {"peak_torque_Nm": "3", "x": 1}}}},
        "simulation": {"dtwin_model": {"linux64_intel": {"library": "a.so", "extra": True}}, "mujoco": {"k": [1]}},
        "control": {"default_parameters": {"kp": 1, "ki": None, "kd": 0.5}},
    }
    model = validate(nested_extra)
    assert model.unknown == 1 and model.technical_specifications.performance.operating_points.peak.x == 1
    validate({"technical_specifications": None, "simulation": None, "control": None, "product_overview": None})
    for bad in (
        {"simulation": {"dtwin_model": {"linux64_intel": None}}},
        {"mass": "heavy"},
        {"technical_specifications": [1]},
        {"control": {"default_parameters": {"kp": "fast"}}},
    ):
        with pytest.raises(pydantic.ValidationError):
            validate(bad)


def test_fallbacks_without_pydantic(monkeypatch):
    cat = fresh_import(monkeypatch, hide=["pydantic"])
    assert cat is not tc and cat.yaml is yaml
    assert cat.BaseModel.__mro__ == (cat.BaseModel, object) and cat.BaseModel.model_config == {}
    assert cat.ValidationError.__mro__[1] is ValueError and cat.ValidationError.__doc__ is None
    assert cat.ActuatorBaseModel.model_config == {"extra": "allow"}
    assert all(issubclass(getattr(cat, name), cat.ActuatorBaseModel) for name in MODELS)
    assert list(cat.DTwinPlatformSpec.__annotations__) == ["library", "py_bindings"]
    assert cat.ConfigDict() == {} and cat.ConfigDict() is not cat.ConfigDict()
    assert cat.ConfigDict(extra="allow", anything=1) == {"extra": "allow", "anything": 1}
    with pytest.raises(TypeError):
        cat.ConfigDict({"extra": "allow"})

    spec = {"mass": "not a number"}
    assert cat.ActuatorLibraryEntry.model_validate(spec) is spec
    sub = OrderedDict()
    assert cat.ActuatorLibraryEntry.model_validate(value=sub) is sub
    for model, value in ((cat.ActuatorLibraryEntry, []), (cat.ActuatorBaseModel, None)):
        with pytest.raises(cat.ValidationError) as err:
            model.model_validate(value)
        assert err.value.args == (f"{model.__name__} expects a mapping",)
        assert isinstance(err.value, ValueError)
    # The original module keeps its choice.
    assert tc.BaseModel is pydantic.BaseModel


def test_pydantic_missing_a_name_uses_fallbacks(monkeypatch):
    partial = types.ModuleType("pydantic")
    partial.BaseModel = pydantic.BaseModel
    partial.ValidationError = pydantic.ValidationError
    cat = fresh_import(monkeypatch, replace={"pydantic": partial})
    assert cat.BaseModel is not pydantic.BaseModel and cat.ValidationError is not pydantic.ValidationError


def test_other_import_errors_fail_the_import(monkeypatch):
    broken = types.ModuleType("pydantic")

    def fail(name):
        raise RuntimeError("broken pydantic")

    broken.__getattr__ = fail
    with pytest.raises(RuntimeError, match="broken pydantic"):
        fresh_import(monkeypatch, replace={"pydantic": broken})


def test_without_yaml(monkeypatch, tmp_path):
    cat = fresh_import(monkeypatch, hide=["yaml"])
    assert cat.yaml is None and cat.BaseModel is pydantic.BaseModel
    with pytest.raises(FileNotFoundError, match="^Actuator library not found: "):
        cat.load_actuator_library_data(tmp_path / "missing.yaml")
    path = write(tmp_path / "lib.yaml", "A: {}\n")
    with pytest.raises(ImportError) as err:
        cat.load_actuator_library_data(path)
    assert err.value.args == ("PyYAML is required to load actuator library files.",)
    with pytest.raises(ImportError):
        cat.get_actuator_spec("A", path)
    # Validation of data held in memory needs no YAML.
    assert cat.validate_actuator_library_data({"A": {}}) == {"A": {}}


def test_without_both(monkeypatch):
    cat = fresh_import(monkeypatch, hide=["yaml", "pydantic"])
    assert cat.yaml is None and isinstance(cat.ConfigDict(), dict)


# ---------------------------------------------------------------------------
# Catalogue file loading and validation


@pytest.mark.parametrize("text", ["", "# nothing\n", "null\n", "[]\n", "0\n", "false\n", "''\n", "{}\n"])
def test_false_documents_load_as_empty(cat, tmp_path, text):
    path = write(tmp_path / "lib.yaml", text)
    data = cat.load_actuator_library_data(path)
    assert data == {} and type(data) is dict
    assert list(cat.iter_actuator_library_entries(data)) == []


@pytest.mark.parametrize("text", ["true\n", "[1]\n", "text\n", "3.5\n"])
def test_top_level_must_be_a_mapping(cat, tmp_path, text):
    path = write(tmp_path / "lib.yaml", text)
    with pytest.raises(ValueError) as err:
        cat.load_actuator_library_data(str(path))
    assert err.value.args == (f"Invalid actuator library at {path}: top-level YAML must be a mapping",)


@pytest.mark.parametrize(
    "text, message",
    [
        ("actuators:\n", "Invalid {src}: 'actuators' must be a mapping of name -> spec"),
        ("actuators: [a]\n", "Invalid {src}: 'actuators' must be a mapping of name -> spec"),
        ("version: 1\nA: {}\n", "Invalid {src}: actuator 'version' must map to a YAML object"),
        ("actuators:\n  A: {}\n  7: null\n", "Invalid {src}: actuator '7' must map to a YAML object"),
    ],
)
def test_structure_errors(cat, tmp_path, text, message):
    path = write(tmp_path / "lib.yaml", text)
    with pytest.raises(ValueError) as err:
        cat.load_actuator_library_data(path)
    assert err.value.args == (message.format(src=path),)


def test_layouts(cat, tmp_path):
    nested = write(tmp_path / "nested.yaml", "version: 1\nactuators:\n  A: {}\n  5: {mass: 1}\n")
    data = cat.load_actuator_library_data(path=nested)
    assert data == {"version": 1, "actuators": {"A": {}, 5: {"mass": 1}}}
    assert list(cat.iter_actuator_library_entries(data)) == [("A", {}), (5, {"mass": 1})]
    flat = write(tmp_path / "flat.yaml", "B: {}\n5: {mass: 1}\n")
    assert list(cat.iter_actuator_library_entries(cat.load_actuator_library_data(flat))) == [
        ("B", {}),
        ("5", {"mass": 1}),
    ]
    empty_nested = write(tmp_path / "empty.yaml", "actuators: {}\n")
    assert cat.load_actuator_library_data(empty_nested) == {"actuators": {}}


def test_validation_returns_data_unchanged(cat):
    data = {"A": {"mass": 2, "unknown": [1]}}
    assert cat.validate_actuator_library_data(data) is data
    assert data == {"A": {"mass": 2, "unknown": [1]}}


def test_schema_errors_with_pydantic(tmp_path):
    path = write(tmp_path / "lib.yaml", "A: {}\nB:\n  mass: heavy\n  simulation: {dtwin_model: {win64: null}}\n")
    with pytest.raises(ValueError) as err:
        tc.load_actuator_library_data(path)
    message = err.value.args[0]
    assert message.startswith(f"Invalid actuator 'B' in {path}: mass: ")
    assert "; simulation.dtwin_model.win64: " in message
    assert isinstance(err.value.__cause__, pydantic.ValidationError) and err.value.__suppress_context__


def test_schema_errors_pass_without_pydantic(monkeypatch, tmp_path):
    cat = fresh_import(monkeypatch, hide=["pydantic"])
    path = write(tmp_path / "lib.yaml", "B:\n  mass: heavy\n  simulation: {dtwin_model: {win64: null}}\n")
    assert cat.load_actuator_library_data(path)["B"]["mass"] == "heavy"


def test_validation_looks_up_model_and_error_at_call_time(monkeypatch):
    class Failure(Exception):
        def __init__(self, errors):
            self._errors = errors

        def errors(self):
            return self._errors

    class Model:
        errors = []

        @classmethod
        def model_validate(cls, value):
            raise Failure(cls.errors)

    monkeypatch.setattr(tc, "ValidationError", Failure)
    monkeypatch.setattr(tc, "ActuatorLibraryEntry", Model)
    with pytest.raises(ValueError) as err:
        tc.validate_actuator_library_data({"M": {}}, "src")
    assert err.value.args == ("Invalid actuator 'M' in src: Invalid src:M",)
    Model.errors = [{"loc": ("a", 0), "msg": "m"}]
    with pytest.raises(ValueError) as err:
        tc.validate_actuator_library_data({"actuators": {3: {}}})
    assert err.value.args == ("Invalid actuator '3' in actuators_library.yaml: a.0: m",)
    assert type(err.value.__cause__) is Failure


class Errors:
    def __init__(self, items):
        self.items = items
        self.calls = 0

    def errors(self):
        self.calls += 1
        return self.items


@pytest.mark.parametrize(
    "exc, expected",
    [
        (Errors([]), "Invalid src"),
        (Errors([{"loc": (), "msg": "alone"}]), "alone"),
        (Errors([{"loc": ("a", 0, "b"), "msg": "m"}, {}]), "a.0.b: m; invalid value"),
        (Errors([{"loc": ("f",), "msg": str(i)} for i in range(5)]), "f: 0; f: 1; f: 2; f: 3; f: 4"),
        (Errors([{"loc": ("f",), "msg": str(i)} for i in range(6)]), "f: 0; f: 1; f: 2; f: 3; f: 4; ... (+1 more)"),
        (Errors([{"msg": "x"}] * 9), "x; x; x; x; x; ... (+4 more)"),
        (ValueError("plain text"), "plain text"),
        (ValueError(), "Invalid src"),
        ("a string", "a string"),
    ],
)
def test_format_validation_error(exc, expected):
    assert tc._format_validation_error(exc, source="src") == expected
    if isinstance(exc, Errors):
        assert exc.calls == 1


def test_argument_types(cat):
    class SubDict(dict):
        pass

    for call in (
        lambda: cat.load_actuator_library_data(),
        lambda: cat.load_actuator_library_data(None),
        lambda: cat.validate_actuator_library_data(None),
        lambda: cat.validate_actuator_library_data(SubDict()),
        lambda: cat.validate_actuator_library_data({}, source=Path("x")),
        lambda: cat.validate_actuator_library_data({}, None),
        lambda: cat.validate_actuator_library_data(None, None),
        lambda: cat._format_validation_error(ValueError(), Path("x")),
        lambda: cat.iter_actuator_library_entries(SubDict(a={})),
        lambda: cat.iter_actuator_library_entries(OrderedDict()),
    ):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="^data must be dict"):
        cat.validate_actuator_library_data(None, None)


def test_entry_walk_is_a_lazy_generator(cat):
    import collections.abc

    data = {"A": {}}
    walk = cat.iter_actuator_library_entries(data)
    assert isinstance(walk, collections.abc.Generator) and iter(walk) is walk
    data["actuators"] = {"N": {}}  # read when the first pair is asked for
    assert next(walk) == ("N", {})
    with pytest.raises(StopIteration):
        next(walk)
    with pytest.raises(StopIteration):
        walk.send(None)

    walk = cat.iter_actuator_library_entries({"A": {}, "B": 1, "C": {}})
    with pytest.raises(TypeError):
        walk.send(1)
    assert walk.send(None) == ("A", {})
    assert next(walk) == ("C", {})
    walk = cat.iter_actuator_library_entries({"A": {}, "B": {}})
    assert next(walk) == ("A", {})
    walk.close()
    assert list(walk) == []
    walk = cat.iter_actuator_library_entries({"A": {}})
    with pytest.raises(KeyError):
        walk.throw(KeyError("x"))
    assert list(walk) == []

    data = {"A": {}, "B": {}}
    walk = cat.iter_actuator_library_entries(data)
    next(walk)
    data["C"] = {}
    with pytest.raises(RuntimeError, match="changed size"):
        next(walk)
    assert list(walk) == []


def test_entry_walk_methods_take_arguments_by_position_only(cat):
    # As a generator's own methods, and as their signatures show.
    walk = cat.iter_actuator_library_entries({"A": {}})
    assert str(inspect.signature(type(walk).throw)) == "(self, typ, val=None, tb=None, /)"
    for call in (lambda: walk.send(value=None), lambda: walk.throw(typ=KeyError)):
        with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments"):
            call()
    assert next(walk) == ("A", {})


class _CatalogEntries:
    """Python methods with the walk's parameters, for comparing argument errors."""

    def send(self, value, /):
        pass

    def throw(self, typ, val=None, tb=None, /):
        pass


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("send", (), {"self": 1, "value": 1}),  # every positional-only name given by keyword is listed
        ("throw", ("W",), {"val": 1, "typ": 2}),  # in parameter order
        ("throw", ("W", 1), {"x": 1, "tb": 2}),  # named before a keyword that names nothing
        ("send", ("W",), {"valu": 1}),  # no suggestion among positional-only names
        ("send", ("W", 1, 2), {"bogus": 1}),  # keywords are checked before the count
        ("send", ("W", 1, 2), {"value": 1}),
        ("throw", ("W", 1, 2, 3, 4), {}),
        ("send", (), {}),
    ],
)
def test_entry_walk_argument_errors_read_as_for_a_python_method(cat, method, args, kwargs):
    walk = cat.iter_actuator_library_entries({"A": {}})
    args = tuple(walk if a == "W" else a for a in args)
    with pytest.raises(TypeError) as native:
        getattr(type(walk), method)(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        getattr(_CatalogEntries, method)(*args, **kwargs)
    assert str(native.value) == str(python.value)


def test_loading_uses_safe_load_and_closes_the_file(cat, tmp_path, monkeypatch):
    path = write(tmp_path / "lib.yaml", "A: !!python/object:os.system {}\n")
    with pytest.raises(yaml.YAMLError):
        cat.load_actuator_library_data(path)
    handles = []

    def safe_load(handle):
        handles.append(handle)
        assert handle.encoding == "utf-8" and handle.mode == "r"
        raise yaml.YAMLError("boom")

    monkeypatch.setattr(cat, "yaml", types.SimpleNamespace(safe_load=safe_load))
    with pytest.raises(yaml.YAMLError, match="boom"):
        cat.load_actuator_library_data(path)
    assert handles[0].closed


def test_loading_errors_of_the_host_pass(cat, tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_bytes(b"A: {name: \xff}\n")
    with pytest.raises(UnicodeDecodeError):
        cat.load_actuator_library_data(bad)
    with pytest.raises(IsADirectoryError):
        cat.load_actuator_library_data(tmp_path)


# ---------------------------------------------------------------------------
# Catalogue entries and lookup


def test_records_built_from_entries(cat, tmp_path):
    path = write_catalog(
        tmp_path / "root" / "data" / "assets" / "actuators" / "actuators_library.yaml",
        {
            "NOSIM": {"mass": 1},
            "NULLSIM": {"simulation": None},
            "NULLMODEL": {"simulation": {"dtwin_model": None, "mujoco": {"xml": "a.xml"}}},
            "OTHER": entry({"library": "x.so", "py_bindings": "x.py"}, key="win64"),
            "LIBONLY": entry({"library": "assets/actuators/x.so"}),
            "BINDONLY": entry({"py_bindings": "b.py"}),
            "EMPTY": entry({"library": "", "py_bindings": None}),
            "ABS": entry({"library": "/opt/lib.so", "py_bindings": "../up/b.py"}, mujoco={"m": 1}),
        },
    )
    catalogue = cat.load_actuator_library(path)
    base = tmp_path / "root" / "data"
    assert list(catalogue) == ["NOSIM", "NULLSIM", "NULLMODEL", "OTHER", "LIBONLY", "BINDONLY", "EMPTY", "ABS"]
    assert catalogue["NOSIM"] == cat.ActuatorSpec(name="NOSIM", raw_spec={"mass": 1})
    assert catalogue["NULLSIM"].dtwin_paths is None and catalogue["NULLSIM"].mujoco_config is None
    assert catalogue["NULLMODEL"].dtwin_paths is None and catalogue["NULLMODEL"].mujoco_config == {"xml": "a.xml"}
    assert catalogue["OTHER"].dtwin_paths is None
    assert catalogue["LIBONLY"].dtwin_paths == cat.DTwinPaths(library=base / "assets/actuators/x.so", py_bindings=None)
    assert catalogue["BINDONLY"].dtwin_paths == cat.DTwinPaths(library=None, py_bindings=base / "b.py")
    assert catalogue["EMPTY"].dtwin_paths is None
    abs_paths = catalogue["ABS"].dtwin_paths
    assert abs_paths.library == Path("/opt/lib.so") and abs_paths.py_bindings == base / ".." / "up" / "b.py"
    assert isinstance(abs_paths.library, Path)
    assert catalogue["ABS"].mujoco_config == {"m": 1}
    raw = cat.load_actuator_library_data(path)
    assert catalogue["ABS"].raw_spec == raw["ABS"]


def test_platform_key_chooses_the_entry(cat, tmp_path, monkeypatch):
    spec = {"simulation": {"dtwin_model": {"win64": {"library": "w.dll"}, "macos_arm": {"library": "m.dylib"}}}}
    path = write_catalog(tmp_path / "a" / "b" / "lib.yaml", {"M": spec})
    monkeypatch.setattr(cat, "_get_platform_key", lambda: "macos_arm")
    assert cat.get_actuator_spec("M", path).dtwin_paths.library == tmp_path / "m.dylib"
    cat.load_actuator_library.cache_clear()
    monkeypatch.setattr(cat, "_get_platform_key", lambda: "win64")
    assert cat.get_actuator_spec("M", path).dtwin_paths.library == tmp_path / "w.dll"


def test_raw_spec_is_the_entry_object(cat, tmp_path, monkeypatch):
    path = write_catalog(tmp_path / "lib.yaml", {"actuators": {"A": {"mass": 1}}})
    loaded = []
    original = cat.load_actuator_library_data
    monkeypatch.setattr(cat, "load_actuator_library_data", lambda p: loaded.append(original(p)) or loaded[-1])
    assert cat.load_actuator_library(path)["A"].raw_spec is loaded[0]["actuators"]["A"]


def test_symlinked_and_relative_catalogues(cat, tmp_path, monkeypatch):
    target = write_catalog(tmp_path / "real" / "data" / "assets" / "cat.yaml", {"M": entry({"library": "l.so"})})
    link = tmp_path / "elsewhere" / "deep" / "x" / "cat.yaml"
    link.parent.mkdir(parents=True)
    link.symlink_to(target)
    assert cat.get_actuator_spec("M", link).dtwin_paths.library == tmp_path / "real" / "l.so"

    monkeypatch.chdir(tmp_path / "real" / "data")
    first = cat.load_actuator_library("assets/cat.yaml")
    assert first["M"].dtwin_paths.library == tmp_path / "real" / "l.so"
    monkeypatch.chdir(tmp_path)
    assert cat.load_actuator_library("assets/cat.yaml") is first  # cached under the same text
    with pytest.raises(FileNotFoundError):
        cat.load_actuator_library("./assets/cat.yaml")


def test_cache_keys_and_hits(cat, tmp_path, monkeypatch):
    path = write_catalog(tmp_path / "lib.yaml", {"M": {}})
    as_text = cat.load_actuator_library(str(path))
    assert cat.load_actuator_library(str(path)) is as_text
    assert cat.load_actuator_library(library_path=str(path)) is not as_text
    as_path = cat.load_actuator_library(path)
    assert as_path is not as_text and as_path == as_text
    assert cat.load_actuator_library(Path(str(path))) is as_path
    assert cat.get_actuator_spec("M", path) is as_path["M"]
    info = cat.load_actuator_library.cache_info()
    assert (info.hits, info.misses, info.maxsize) == (3, 3, 8)

    monkeypatch.setattr(cat, "_get_library_path", lambda: path)
    cat.load_actuator_library()
    cat.load_actuator_library(None)
    cat.load_actuator_library(library_path=None)
    assert cat.load_actuator_library.cache_info().misses == 6
    assert cat.get_actuator_spec("M") is cat.load_actuator_library(None)["M"]
    assert cat.list_available_actuators(str(path)) == ["M"]
    assert cat.load_actuator_library.cache_info().misses == 6

    for i in range(9):
        cat.load_actuator_library(write_catalog(tmp_path / f"lib{i}.yaml", {}))
    assert cat.load_actuator_library.cache_info().currsize == 8


def test_failures_are_not_cached(cat, tmp_path):
    path = tmp_path / "later.yaml"
    with pytest.raises(FileNotFoundError) as err:
        cat.load_actuator_library(path)
    assert err.value.args == (f"Actuator library not found: {path}",)
    write(path, "M: [1]\n")
    with pytest.raises(ValueError):
        cat.load_actuator_library(path)
    write_catalog(path, {"M": {}})
    assert list(cat.load_actuator_library(path)) == ["M"]
    assert cat.load_actuator_library.cache_info().currsize == 1


def test_default_catalogue_path(cat, tmp_path, monkeypatch, no_roots):
    monkeypatch.setattr(cat, "__file__", tc.__file__)
    env = tmp_path / "env"
    with pytest.raises(FileNotFoundError, match="^Could not find a project root with data/assets"):
        cat._get_library_path()
    (env / "data" / "assets").mkdir(parents=True)
    monkeypatch.setenv(ENV, str(env))
    expected = env / "data" / "assets" / "actuators" / "actuators_library.yaml"
    assert cat._get_library_path() == expected
    monkeypatch.delenv(ENV)
    assert cat._get_library_path() == expected  # kept for the life of the process
    assert cat._get_library_path.cache_info().maxsize == 1
    assert cat._get_library_path.__annotations__ == {"return": "Path"}


def test_get_actuator_spec_errors(cat, tmp_path):
    path = write_catalog(tmp_path / "lib.yaml", {"TARN_XL_5": {}, "BRAE_2": {}, "A": {}})
    with pytest.raises(KeyError) as err:
        cat.get_actuator_spec("tarn_xl_5", path)
    assert err.value.args == ("Actuator 'tarn_xl_5' not found. Available: A, BRAE_2, TARN_XL_5",)
    empty = write(tmp_path / "empty.yaml", "")
    with pytest.raises(KeyError) as err:
        cat.get_actuator_spec(name="X", library_path=empty)
    assert err.value.args == ("Actuator 'X' not found. Available: ",)
    numbers = write(tmp_path / "numbers.yaml", "actuators:\n  10: {}\n  9: {}\n  B: {}\n")
    with pytest.raises(KeyError) as err:
        cat.get_actuator_spec("X", numbers)
    assert err.value.args == ("Actuator 'X' not found. Available: 10, 9, B",)
    for name in (None, Path("A"), type("Text", (str,), {})("A")):
        with pytest.raises(TypeError):
            cat.get_actuator_spec(name, path)


def test_list_available_actuators(cat, tmp_path, monkeypatch, no_roots):
    monkeypatch.setattr(cat, "__file__", tc.__file__)
    with pytest.raises(FileNotFoundError, match="^Could not find a project root with data/assets"):
        cat.list_available_actuators()
    env = tmp_path / "env"
    monkeypatch.setenv(ENV, str(env))
    (env / "data" / "assets").mkdir(parents=True)
    library = env / "data" / "assets" / "actuators" / "actuators_library.yaml"
    with pytest.raises(FileNotFoundError) as err:
        cat.list_available_actuators()
    assert err.value.args == (f"Actuator library not found: {library}",)
    write_catalog(library, {"Z": {}, "B": {}})
    assert cat.list_available_actuators() == ["Z", "B"]

    bindings = env / "digital_twin_libs_bindings"
    write(bindings / "bindings_x.py", "")
    write(bindings / "libnothing.so", "")
    assert cat.list_available_actuators() == []  # a bindings root answers, even when empty
    write(bindings / "libTARN_XL_5_AMD_x8664Linux64.so", "")
    write(bindings / "libBRAE_2_Apple_ARM64.dylib", "")
    assert cat.list_available_actuators() == ["BRAE_2", "TARN_XL_5"]

    def must_not_list(*args):
        raise AssertionError("listed artifacts")

    monkeypatch.setattr(cat, "list_available_dtwin_artifacts", must_not_list)
    assert cat.list_available_actuators(library) == ["Z", "B"]
    def unreadable():
        raise PermissionError("denied")

    monkeypatch.setattr(cat, "list_available_dtwin_artifacts", unreadable)
    with pytest.raises(PermissionError):
        cat.list_available_actuators()


@pytest.mark.parametrize(
    "spec, section",
    [
        ({"simulation": []}, "simulation"),
        ({"simulation": "text"}, "simulation"),
        ({"simulation": {"dtwin_model": "x"}}, "simulation.dtwin_model"),
        ({"simulation": {"dtwin_model": {"linux64_intel": 5}}}, "simulation.dtwin_model.linux64_intel"),
        ({"simulation": {"dtwin_model": {"linux64_intel": ["a.so"]}}}, "simulation.dtwin_model.linux64_intel"),
    ],
)
def test_sections_that_are_not_mappings(monkeypatch, tmp_path, spec, section):
    cat = fresh_import(monkeypatch, hide=["pydantic"])
    monkeypatch.setattr(cat, "_get_platform_key", lambda: "linux64_intel")
    path = write_catalog(tmp_path / "lib.yaml", {"M": spec})
    with pytest.raises(ValueError) as err:
        cat.load_actuator_library(path)
    assert err.value.args == (f"Invalid actuator 'M' in {path}: {section} must be a mapping",)
    # With the schema in force the same file fails validation instead.
    with pytest.raises(ValueError, match="^Invalid actuator 'M' in .*: simulation"):
        tc.load_actuator_library_data(path)


def test_null_platform_entry(monkeypatch, tmp_path):
    path = write_catalog(tmp_path / "lib.yaml", {"M": {"simulation": {"dtwin_model": {"linux64_intel": None}}}})
    cat = fresh_import(monkeypatch, hide=["pydantic"])
    monkeypatch.setattr(cat, "_get_platform_key", lambda: "linux64_intel")
    assert cat.get_actuator_spec("M", path).dtwin_paths is None
    with pytest.raises(ValueError, match="simulation.dtwin_model.linux64_intel"):
        tc.load_actuator_library_data(path)


def test_non_text_artifact_value_without_schema(monkeypatch, tmp_path):
    cat = fresh_import(monkeypatch, hide=["pydantic"])
    monkeypatch.setattr(cat, "_get_platform_key", lambda: "linux64_intel")
    path = write_catalog(tmp_path / "lib.yaml", {"M": entry({"library": 5})})
    with pytest.raises(TypeError):
        cat.load_actuator_library(path)


def test_lookup_signatures():
    expected = {
        "load_actuator_library_data": "(path: 'str | Path') -> 'dict[str, Any]'",
        "validate_actuator_library_data": (
            "(data: 'dict[str, Any]', source: 'str' = 'actuators_library.yaml') -> 'dict[str, Any]'"
        ),
        "_format_validation_error": "(exc: 'ValidationError', source) -> 'str'",
        "iter_actuator_library_entries": "(data: 'dict[str, Any]')",
        "_get_library_path": "() -> 'Path'",
        "load_actuator_library": "(library_path: 'str | Path | None' = None) -> 'dict[str, ActuatorSpec]'",
        "get_actuator_spec": "(name: 'str', library_path: 'str | Path | None' = None) -> 'ActuatorSpec'",
        "list_available_actuators": "(library_path: 'str | Path | None' = None) -> 'list[str]'",
        "resolve_torque_limit": "(raw_spec: 'dict') -> 'float | None'",
        "resolve_speed_limit": "(raw_spec: 'dict') -> 'float | None'",
    }
    assert {name: str(inspect.signature(getattr(tc, name))) for name in expected} == expected
    assert tc.load_actuator_library.cache_info().maxsize == 8
    assert tc.load_actuator_library.__name__ == "load_actuator_library"
    assert tc.load_actuator_library.__annotations__ == {
        "library_path": "str | Path | None", "return": "dict[str, ActuatorSpec]"
    }


# ---------------------------------------------------------------------------
# Torque and speed limits


def points(rated=None, peak=None):
    ops = {}
    if rated is not None:
        ops["rated"] = rated
    if peak is not None:
        ops["peak"] = peak
    return {"technical_specifications": {"performance": {"operating_points": ops}}}


@pytest.mark.parametrize(
    "spec, torque, speed",
    [
        ({}, None, None),
        ({"technical_specifications": None}, None, None),
        ({"technical_specifications": {"performance": None}}, None, None),
        ({"technical_specifications": {"performance": {"operating_points": None}}}, None, None),
        ({"technical_specifications": {"performance": {"operating_points": {"rated": None, "peak": None}}}}, None, None),
        ({"technical_specifications": {}}, None, None),
        (points(peak={"stall_torque_Nm": 0, "peak_torque_Nm": 10}, rated={"rated_torque_Nm": 2}), 0.0, None),
        (points(peak={"stall_torque_Nm": -3}), -3.0, None),
        (points(peak={"peak_torque_Nm": 10}), 14.0, None),
        (points(peak={"peak_torque_Nm": 3}), 4.199999999999999, None),
        (points(peak={"peak_torque_Nm": None}, rated={"rated_torque_Nm": 2}), 10.0, None),
        (points(peak={"peak_torque_Nm": "12"}), 16.799999999999997, None),
        (points(peak={"stall_torque_Nm": True}), 1.0, None),
        (points(peak={"maximum_speed_rpm": 3000}, rated={"rated_speed_rpm": 1000}), None, 314.1592653589793),
        (points(rated={"rated_speed_rpm": 1000}), None, 125.66370614359172),
        (points(rated={"rated_speed_rpm": 1000, "rated_torque_Nm": None}), None, 125.66370614359172),
        (points(peak={"maximum_speed_rpm": None}, rated={"rated_speed_rpm": 0}), None, 0.0),
        (points(peak={"maximum_speed_rpm": float("inf")}), None, float("inf")),
    ],
)
def test_limits(spec, torque, speed):
    before = copy.deepcopy(spec)
    t = tc.resolve_torque_limit(spec)
    s = tc.resolve_speed_limit(raw_spec=spec)
    assert t == torque and s == speed
    assert type(t) is (float if torque is not None else type(None))
    assert type(s) is (float if speed is not None else type(None))
    assert spec == before


def test_limit_constants_read_at_call_time(monkeypatch):
    assert (tc.SAFETY_FACTOR_PEAK_TO_STALL, tc.SAFETY_FACTOR_RATED_TO_STALL, tc.SAFETY_FACTOR_RATED_TO_MAX_SPEED) == (
        1.4, 5.0, 1.2,
    )
    assert tc._RPM_TO_RAD_S == 0.10471975511965977
    monkeypatch.setattr(tc, "SAFETY_FACTOR_PEAK_TO_STALL", 2)
    monkeypatch.setattr(tc, "SAFETY_FACTOR_RATED_TO_MAX_SPEED", 1.0)
    monkeypatch.setattr(tc, "_RPM_TO_RAD_S", 0.5)
    assert tc.resolve_torque_limit(points(peak={"peak_torque_Nm": 3})) == 6.0
    assert tc.resolve_speed_limit(points(rated={"rated_speed_rpm": 10})) == 5.0
    assert tc.resolve_speed_limit(points(peak={"maximum_speed_rpm": 10})) == 5.0


def test_limit_errors():
    for func in (tc.resolve_torque_limit, tc.resolve_speed_limit):
        for bad in (None, OrderedDict(), type("D", (dict,), {})(), [("a", 1)]):
            with pytest.raises(TypeError):
                func(bad)
        with pytest.raises(AttributeError):
            func({"technical_specifications": "text"})
        with pytest.raises(AttributeError):
            func({"technical_specifications": {"performance": {"operating_points": [1]}}})
    with pytest.raises(ValueError):
        tc.resolve_torque_limit(points(peak={"stall_torque_Nm": "strong"}))
    with pytest.raises(TypeError):
        tc.resolve_speed_limit(points(rated={"rated_speed_rpm": [1]}))
    # Later values are not converted once an earlier one is present.
    assert tc.resolve_torque_limit(points(peak={"stall_torque_Nm": 1, "peak_torque_Nm": "x"})) == 1.0
    # Sections of any mapping type below the entry serve.
    assert tc.resolve_torque_limit({"technical_specifications": OrderedDict(performance={})}) is None
    assert tc.resolve_torque_limit.__doc__ == "Resolve a torque limit from the actuator specification."
    assert tc.resolve_speed_limit.__doc__ == "Resolve a speed limit from the actuator specification."
