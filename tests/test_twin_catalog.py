"""Digital-twin catalogue: records, asset roots, platform targets, artifact resolution and listing."""

import dataclasses
import inspect
import os
import pathlib
import types
from pathlib import Path

import pytest

from vlx_api import _twin_catalog as tc

ENV = "VLX_API_VIRTUAL_ASSETS_ROOT"
PLAIN = "digital_twin_libs_bindings"
NO_BINDINGS = (
    "Could not find DTwin bindings. Set VLX_API_VIRTUAL_ASSETS_ROOT, pass a bindings root, or keep "
    "artifacts under assets/actuators/digital_twin_libs_bindings_<version>. Searched: "
)
NO_PROJECT = (
    "Could not find a project root with data/assets. Set VLX_API_VIRTUAL_ASSETS_ROOT or pass "
    "library_path explicitly. Searched: "
)


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("")
    return path


@pytest.fixture
def roots(tmp_path, monkeypatch):
    """A module that believes it is installed at ws/pkgroot/vlx_api, with no environment root."""
    ws = tmp_path / "ws"
    pkgroot = ws / "pkgroot"
    (pkgroot / "vlx_api").mkdir(parents=True)
    monkeypatch.setattr(tc, "__file__", str(pkgroot / "vlx_api" / "_twin_catalog.so"))
    monkeypatch.delenv(ENV, raising=False)
    return types.SimpleNamespace(tmp=tmp_path, ws=ws, pkg=pkgroot)


def fake_platform(monkeypatch, system="Linux", machine="x86_64", processor="", vendor=None):
    def query(value):
        def call():
            if isinstance(value, BaseException):
                raise value
            return value

        return call

    monkeypatch.setattr(
        tc, "platform", types.SimpleNamespace(system=query(system), machine=query(machine), processor=query(processor))
    )
    monkeypatch.setattr(tc, "_cpu_vendor", lambda: vendor)


def make_bindings_root(directory, *names):
    directory.mkdir(parents=True, exist_ok=True)
    for name in names or ("bindings_M_Intel_x8664Linux64.py", "libM_Intel_x8664Linux64.so"):
        touch(directory / name)
    return directory


# ---------------------------------------------------------------------------
# Records


def test_records_are_plain_data_classes():
    assert dataclasses.is_dataclass(tc.DTwinPaths) and dataclasses.is_dataclass(tc.ActuatorSpec)
    assert tc.DTwinPaths.__doc__ == "Digital-twin library and bindings paths."
    assert tc.ActuatorSpec.__doc__ == "Specification for an actuator type loaded from the actuator library."
    assert [f.name for f in dataclasses.fields(tc.DTwinPaths)] == ["library", "py_bindings"]
    assert [f.name for f in dataclasses.fields(tc.ActuatorSpec)] == ["name", "dtwin_paths", "mujoco_config", "raw_spec"]
    ann = tc.ActuatorSpec.__annotations__
    assert ann["name"] is str and ann["dtwin_paths"] == (tc.DTwinPaths | None)
    assert ann["mujoco_config"] == (dict[str, tc.Any] | None) == ann["raw_spec"]
    assert tc.DTwinPaths.__annotations__ == {"library": Path | None, "py_bindings": Path | None}
    assert tc.DTwinPaths.__module__ == tc.__name__ and tc.DTwinPaths.__qualname__ == "DTwinPaths"
    assert str(inspect.signature(tc.ActuatorSpec)).startswith("(name: str, dtwin_paths:")


def test_record_construction_and_behaviour():
    with pytest.raises(TypeError):
        tc.DTwinPaths()
    with pytest.raises(TypeError):
        tc.DTwinPaths(library=Path("x"))
    with pytest.raises(TypeError):
        tc.ActuatorSpec()
    paths = tc.DTwinPaths(None, None)
    spec = tc.ActuatorSpec("TARN_XL_5")
    assert (spec.dtwin_paths, spec.mujoco_config, spec.raw_spec) == (None, None, None)
    assert tc.ActuatorSpec("A", paths, {"k": 1}, {}) == tc.ActuatorSpec(
        name="A", dtwin_paths=tc.DTwinPaths(None, None), mujoco_config={"k": 1}, raw_spec={}
    )
    assert tc.ActuatorSpec("A") != tc.ActuatorSpec("B")
    for record in (paths, spec):
        with pytest.raises(TypeError):
            hash(record)
    paths.library = Path("/lib/x.so")
    assert repr(paths) == f"DTwinPaths(library={Path('/lib/x.so')!r}, py_bindings=None)"
    assert tc.DTwinPaths(library=3, py_bindings="text").library == 3  # annotations are not enforced


# ---------------------------------------------------------------------------
# Asset roots and bindings directories


@pytest.mark.parametrize("value", [None, ""])
def test_project_roots_without_environment(roots, monkeypatch, value):
    if value is not None:
        monkeypatch.setenv(ENV, value)
    assert tc._candidate_project_roots() == [roots.pkg, roots.ws]


def test_project_roots_environment_first_and_relative(roots, monkeypatch):
    monkeypatch.chdir(roots.tmp)
    monkeypatch.setenv(ENV, "~")
    assert tc._candidate_project_roots() == [roots.tmp / "~", roots.pkg, roots.ws]
    monkeypatch.setenv(ENV, "ws/pkgroot/../pkgroot")
    assert tc._candidate_project_roots() == [roots.pkg, roots.ws]


def test_package_root_follows_links(roots, monkeypatch):
    link = roots.tmp / "link"
    link.symlink_to(roots.pkg / "vlx_api")
    monkeypatch.setattr(tc, "__file__", str(link / "_twin_catalog.so"))
    assert tc._candidate_project_roots() == [roots.pkg, roots.ws]


def test_get_project_root(roots, monkeypatch):
    env = roots.tmp / "env"
    touch(env / "data" / "assets")  # a file, not a directory: not a project root
    monkeypatch.setenv(ENV, str(env))
    with pytest.raises(FileNotFoundError) as err:
        tc._get_project_root()
    assert err.value.args == (NO_PROJECT + f"{env}, {roots.pkg}, {roots.ws}",)
    (roots.ws / "data" / "assets").mkdir(parents=True)
    assert tc._get_project_root() == roots.ws
    (roots.pkg / "data" / "assets").mkdir(parents=True)
    assert tc._get_project_root() == roots.pkg
    (env / "data" / "assets").unlink()
    (env / "data" / "assets").mkdir()
    assert tc._get_project_root() == env


def test_bindings_roots_under(tmp_path):
    missing = tmp_path / "missing"
    assert tc._bindings_roots_under(missing) == [missing / PLAIN]
    for suffix in ("9", "10"):
        (tmp_path / f"{PLAIN}_{suffix}").mkdir()
    touch(tmp_path / f"{PLAIN}_file")
    assert tc._bindings_roots_under(base=tmp_path) == [tmp_path / PLAIN, tmp_path / f"{PLAIN}_10", tmp_path / f"{PLAIN}_9"]


def test_candidate_bindings_roots_order(roots, monkeypatch):
    search = roots.tmp / "search"
    env = roots.tmp / "env"
    (env / "assets" / "actuators" / f"{PLAIN}_v2").mkdir(parents=True)
    (env / "actuators" / f"{PLAIN}_v1").mkdir(parents=True)
    monkeypatch.setenv(ENV, str(env))

    def subtree(c, versioned=()):
        rows = [c]
        for sub in (c, c / "assets" / "actuators", c / "data" / "assets" / "actuators", c / "actuators"):
            rows.append(sub / PLAIN)
            rows.extend(v for v in versioned if v.parent == sub)
        return rows

    expected = (
        subtree(search)
        + subtree(env, [env / "assets" / "actuators" / f"{PLAIN}_v2", env / "actuators" / f"{PLAIN}_v1"])
        + subtree(roots.pkg)
        + subtree(roots.ws)
    )
    assert tc._candidate_bindings_roots(search_root=str(search)) == expected
    # The environment root is a candidate once, and without a search root it comes first.
    assert tc._candidate_bindings_roots() == expected[5:]
    monkeypatch.chdir(search.parent)
    assert tc._candidate_bindings_roots("")[0] == search.parent


def test_find_bindings_root_preference(roots, monkeypatch):
    search = make_bindings_root(roots.tmp / "search" / "actuators" / PLAIN)
    env = make_bindings_root(roots.tmp / "env" / "data" / "assets" / "actuators" / f"{PLAIN}_1")
    pkg = make_bindings_root(roots.pkg / PLAIN)
    assert tc.find_dtwin_bindings_root() == pkg
    monkeypatch.setenv(ENV, str(roots.tmp / "env"))
    assert tc.find_dtwin_bindings_root() == env
    assert tc.find_dtwin_bindings_root(roots.tmp / "search") == search
    assert tc.find_dtwin_bindings_root(search_root=str(roots.tmp / "nowhere")) == env


def test_find_bindings_root_qualification(roots, monkeypatch):
    search = roots.tmp / "search"
    # Bindings without any lib* entry: passed over, the sub-tree is tried next.
    make_bindings_root(search, "bindings_A_Intel_x8664Linux64.py")
    sub = make_bindings_root(search / PLAIN, "bindings_B_X.py")
    (sub / "lib").mkdir()  # any entry named lib* counts, a directory too
    assert tc.find_dtwin_bindings_root(search) == sub
    # A search root that qualifies itself is returned resolved.
    touch(search / "libanything")
    monkeypatch.chdir(roots.tmp)
    assert tc.find_dtwin_bindings_root("search/../search") == search
    # A file named like the plain directory is no candidate.
    other = roots.tmp / "other"
    touch(other / PLAIN)
    with pytest.raises(FileNotFoundError):
        tc.find_dtwin_bindings_root(other)


def test_find_bindings_root_error_lists_every_candidate(roots):
    missing = roots.tmp / "missing"
    with pytest.raises(FileNotFoundError) as err:
        tc.find_dtwin_bindings_root(missing)
    searched = [str(p) for p in tc._candidate_bindings_roots(missing)]
    assert err.value.args == (NO_BINDINGS + ", ".join(searched),)
    assert searched[:5] == [str(missing)] + [
        str(missing / sub / PLAIN) for sub in ("", "assets/actuators", "data/assets/actuators", "actuators")
    ]
    assert searched[5] == str(roots.pkg)


def test_search_root_of_wrong_type_propagates(roots):
    with pytest.raises(TypeError):
        tc.find_dtwin_bindings_root(42)


# ---------------------------------------------------------------------------
# Platform targets and keys

LINUX = ["Intel_x8664Linux64", "AMD_x8664Linux64"]
WINDOWS = ["Intel_x8664Windows64", "AMD_x8664Windows64"]
ARM = ["ARMCompatible_ARM64bitLP64"]


@pytest.mark.parametrize(
    "system, machine, vendor, expected",
    [
        ("Linux", "x86_64", "AMD", LINUX[::-1]),
        ("Linux", "x86_64", "Intel", LINUX),
        ("Linux", "x86_64", None, LINUX),
        ("Linux", "AARCH64", "AMD", ARM),
        ("Linux", "armv7l", None, ARM),
        ("Linux", "riscv64", None, LINUX),
        ("Darwin", "arm64", None, ["Apple_ARM64"]),
        ("Darwin", "ARM64", "Intel", ["Apple_ARM64"]),
        ("Darwin", "x86_64", None, ["Intel_x8664macOS"]),
        ("Darwin", "arm64e", None, ["Intel_x8664macOS"]),
        ("Windows", "ARM64", None, ARM),
        ("Windows", "AMD64", None, WINDOWS),
        ("Windows", "AMD64", "AMD", WINDOWS[::-1]),
        ("Windows", "aarch64", None, WINDOWS),
    ],
)
def test_platform_artifact_targets(monkeypatch, system, machine, vendor, expected):
    fake_platform(monkeypatch, system, machine, vendor=vendor)
    first = tc.platform_artifact_targets()
    assert first == expected
    assert tc.platform_artifact_targets() is not first


@pytest.mark.parametrize("system", ["linux", "", "FreeBSD"])
def test_unsupported_platform(monkeypatch, system):
    fake_platform(monkeypatch, system, "X86_64")
    with pytest.raises(RuntimeError) as err:
        tc.platform_artifact_targets()
    assert err.value.args == (f"Unsupported platform: {system} / x86_64",)


@pytest.fixture
def cpuinfo(tmp_path, monkeypatch):
    """Points the module's /proc/cpuinfo at a file of the test."""
    fake = tmp_path / "cpuinfo"

    def patched_path(*parts):
        if parts == ("/proc/cpuinfo",):
            return Path(fake)
        return Path(*parts)

    monkeypatch.setattr(tc, "Path", patched_path)
    return fake


@pytest.mark.parametrize(
    "content, vendor",
    [
        (b"vendor_id\t: AuthenticAMD\n", "AMD"),
        (b"vendor_id\t: GenuineIntel\n", "Intel"),
        (b"GenuineIntel\nAuthenticAMD\n", "AMD"),
        (b"vendor_id\t: genuineintel\n", None),
        (b"CPU implementer\t: 0x41\n", None),
        (b"\xff\xfeGenuine\xffIntel GenuineIntel", "Intel"),
        (None, None),
    ],
)
def test_cpu_vendor(cpuinfo, content, vendor):
    if content is not None:
        cpuinfo.write_bytes(content)
    assert tc._cpu_vendor() == vendor


def test_unreadable_cpuinfo_propagates(cpuinfo, monkeypatch):
    cpuinfo.mkdir()
    monkeypatch.setattr(tc, "platform", types.SimpleNamespace(system=lambda: "Darwin", machine=lambda: "arm64"))
    with pytest.raises(IsADirectoryError):
        tc.platform_artifact_targets()


@pytest.mark.parametrize(
    "system, machine, processor, key",
    [
        ("Linux", "x86_64", "AMD Ryzen", "linux64_amd"),
        ("LINUX", "x86_64", "x86_64 amd", "linux64_amd"),
        ("linux", "aarch64", "aRmD cAmD", "linux64_amd"),
        ("Linux", "x86_64", "", "linux64_intel"),
        ("Linux", "x86_64", "Intel Xeon", "linux64_intel"),
        ("Linux", "x86_64", OSError("no processor"), "linux64_intel"),
        ("Linux", "x86_64", None, "linux64_intel"),  # lower() of None fails: treated as a failed query
        ("Darwin", "arm64", "", "macos_arm"),
        ("Darwin", "ARM64", "", "macos_arm"),
        ("Darwin", "x86_64", "AMD", "macos_intel"),
        ("Darwin", ValueError("no machine"), "", "macos_intel"),
        ("Windows", "ARM64", "AMD", "win64"),
        ("", "x86_64", "AMD", "linux64_intel"),
        ("SunOS", "sparc", "", "linux64_intel"),
    ],
)
def test_platform_key(monkeypatch, system, machine, processor, key):
    fake_platform(monkeypatch, system, machine, processor)
    assert tc._get_platform_key() == key


def test_platform_key_failures_that_pass(monkeypatch):
    fake_platform(monkeypatch, OSError("no system"))
    with pytest.raises(OSError):
        tc._get_platform_key()
    fake_platform(monkeypatch, "Linux", processor=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        tc._get_platform_key()


# ---------------------------------------------------------------------------
# Artifact resolution and listing

INTEL = "Intel_x8664Linux64"
AMD = "AMD_x8664Linux64"


@pytest.fixture
def linux(monkeypatch):
    fake_platform(monkeypatch, "Linux", "x86_64", vendor="Intel")


def test_resolution_falls_through_to_second_target(tmp_path, linux):
    touch(tmp_path / f"bindings_M_{INTEL}.py")
    touch(tmp_path / f"libM_{AMD}.so")
    touch(tmp_path / f"bindings_M_{AMD}.py")
    paths = tc.resolve_dtwin_artifacts("M", tmp_path)
    assert paths == tc.DTwinPaths(library=tmp_path / f"libM_{AMD}.so", py_bindings=tmp_path / f"bindings_M_{AMD}.py")
    assert isinstance(paths, tc.DTwinPaths)


def test_resolution_picks_first_library_by_name(tmp_path, linux):
    touch(tmp_path / f"bindings_M_{INTEL}.py")
    touch(tmp_path / f"libM_{INTEL}.so.1")
    touch(tmp_path / f"libM_{INTEL}.so")
    assert tc.resolve_dtwin_artifacts("M", tmp_path).library == tmp_path / f"libM_{INTEL}.so"
    touch(tmp_path / f"libM_{INTEL}.dylib")
    assert tc.resolve_dtwin_artifacts(model_name="M", bindings_root=str(tmp_path)).library == (
        tmp_path / f"libM_{INTEL}.dylib"
    )


def test_resolution_accepts_directory_as_bindings(tmp_path, linux):
    (tmp_path / f"bindings_M_{INTEL}.py").mkdir()
    touch(tmp_path / f"libM_{INTEL}.so")
    assert tc.resolve_dtwin_artifacts("M", tmp_path).py_bindings == tmp_path / f"bindings_M_{INTEL}.py"


def test_resolution_keeps_relative_root(tmp_path, linux, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_bindings_root(tmp_path / "rel", f"bindings_M_{INTEL}.py", f"libM_{INTEL}.so")
    # find_dtwin_bindings_root resolves; a relative root given by a patched finder stays relative.
    monkeypatch.setattr(tc, "find_dtwin_bindings_root", lambda root: Path(root))
    paths = tc.resolve_dtwin_artifacts("M", "rel")
    assert paths.library == Path("rel") / f"libM_{INTEL}.so" and not paths.library.is_absolute()


def test_resolution_error_message(tmp_path, linux):
    for target in (INTEL, AMD, "Apple_ARM64"):
        touch(tmp_path / f"libTARN_XL_{target}.so")
    touch(tmp_path / f"bindings_TARN_XL_5_{INTEL}.py")
    touch(tmp_path / "bindings_TARN_XL_Apple_ARM64.py")
    with pytest.raises(FileNotFoundError) as err:
        tc.resolve_dtwin_artifacts("TARN_XL", tmp_path)
    assert err.value.args == (
        "No DTwin artifacts found for 'TARN_XL' on this platform. Tried targets: "
        f"['TARN_XL_{INTEL}', 'TARN_XL_{AMD}']. Available bindings for this model: "
        f"['bindings_TARN_XL_5_{INTEL}.py', 'bindings_TARN_XL_Apple_ARM64.py']",
    )
    with pytest.raises(FileNotFoundError) as err:
        tc.resolve_dtwin_artifacts("OTHER", tmp_path)
    assert str(err.value).endswith("Available bindings for this model: []")


@pytest.mark.parametrize("name", [None, Path("M"), type("Text", (str,), {})("M"), b"M"])
def test_resolution_refuses_non_text_model_first(monkeypatch, name):
    def must_not_search(*args):
        raise AssertionError("searched")

    monkeypatch.setattr(tc, "find_dtwin_bindings_root", must_not_search)
    with pytest.raises(TypeError):
        tc.resolve_dtwin_artifacts(name)


def test_resolution_error_order(roots, tmp_path, monkeypatch):
    fake_platform(monkeypatch, "Plan9", "x86_64")
    with pytest.raises(FileNotFoundError):
        tc.resolve_dtwin_artifacts("M", tmp_path / "missing")  # root first
    make_bindings_root(tmp_path / "root")
    with pytest.raises(RuntimeError, match="Unsupported platform: Plan9 / x86_64"):
        tc.resolve_dtwin_artifacts("M", tmp_path / "root")


def test_resolution_uses_real_platform(tmp_path):
    targets = tc.platform_artifact_targets()
    touch(tmp_path / f"bindings_M_{targets[-1]}.py")
    touch(tmp_path / f"libM_{targets[-1]}.so")
    assert tc.resolve_dtwin_artifacts("M", tmp_path).library.name == f"libM_{targets[-1]}.so"


def test_listing(tmp_path):
    names = [
        f"bindings_ONLY_BINDINGS_{INTEL}.py",
        f"libTARN_XL_5_{INTEL}.so",
        f"libTARN_XL_5_{AMD}.so",
        "libBRAE_2_Apple_ARM64.dylib",
        "libWIN_Intel_x8664Windows64.dll",
        "libARM_ARMCompatible_ARM64bitLP64.so",
        f"libFOO_AMD_BAR_{INTEL}.so",
        f"libLower_case_{INTEL}.so",
        f"libSOVERSION_{INTEL}.so.1",
        "libNOVENDORUNDERSCORE_Intelx.so",
        "libNOVENDOR_Other_x.so",
        f"libTXT_{INTEL}.txt",
    ]
    make_bindings_root(tmp_path, *names)
    (tmp_path / f"libDIR_{AMD}.so").mkdir()
    (tmp_path / "sub").mkdir()
    touch(tmp_path / "sub" / f"libNESTED_{INTEL}.so")
    assert tc.list_available_dtwin_artifacts(tmp_path) == ["ARM", "BRAE_2", "DIR", "FOO", "TARN_XL_5", "WIN"]
    assert tc.list_available_dtwin_artifacts(bindings_root=str(tmp_path)) == [
        "ARM", "BRAE_2", "DIR", "FOO", "TARN_XL_5", "WIN"
    ]


def test_listing_empty_and_missing(roots):
    root = make_bindings_root(roots.tmp / "r", "bindings_x.py", "libnothing.so")
    assert tc.list_available_dtwin_artifacts(root) == []
    with pytest.raises(FileNotFoundError, match="^Could not find DTwin bindings"):
        tc.list_available_dtwin_artifacts(roots.tmp / "missing")


def test_listing_sees_changes(tmp_path):
    make_bindings_root(tmp_path, "bindings_x.py", f"libB_{INTEL}.so")
    assert tc.list_available_dtwin_artifacts(tmp_path) == ["B"]
    touch(tmp_path / f"libA_{AMD}.so")
    assert tc.list_available_dtwin_artifacts(tmp_path) == ["A", "B"]


def test_module_names_are_looked_up_at_call_time(tmp_path, monkeypatch):
    make_bindings_root(tmp_path, "bindings_x.py", f"libB_{INTEL}.so")
    monkeypatch.setattr(tc, "re", types.SimpleNamespace(compile=lambda pattern: __import__("re").compile("^lib(B)")))
    assert tc.list_available_dtwin_artifacts(tmp_path) == ["B"]
    monkeypatch.setattr(tc, "platform_artifact_targets", lambda: ["X"])
    touch(tmp_path / "bindings_M_X.py")
    touch(tmp_path / "libM_X.bin")
    assert tc.resolve_dtwin_artifacts("M", tmp_path).library == tmp_path / "libM_X.bin"


ANNOTATIONS = {
    "_candidate_project_roots": {"return": "list[Path]"},
    "_get_project_root": {"return": "Path"},
    "_bindings_roots_under": {"base": "Path", "return": "list[Path]"},
    "_candidate_bindings_roots": {"search_root": "str | Path | None", "return": "list[Path]"},
    "find_dtwin_bindings_root": {"search_root": "str | Path | None", "return": "Path"},
    "_cpu_vendor": {"return": "str | None"},
    "platform_artifact_targets": {"return": "list[str]"},
    "_get_platform_key": {"return": "str"},
    "resolve_dtwin_artifacts": {"model_name": "str", "bindings_root": "str | Path | None", "return": "DTwinPaths"},
    "list_available_dtwin_artifacts": {"bindings_root": "str | Path | None", "return": "list[str]"},
    "load_actuator_library_data": {"path": "str | Path", "return": "dict[str, Any]"},
    "validate_actuator_library_data": {"data": "dict[str, Any]", "source": "str", "return": "dict[str, Any]"},
    "_format_validation_error": {"exc": "ValidationError", "return": "str"},
    "iter_actuator_library_entries": {"data": "dict[str, Any]"},
    "_get_library_path": {"return": "Path"},
    "load_actuator_library": {"library_path": "str | Path | None", "return": "dict[str, ActuatorSpec]"},
    "get_actuator_spec": {"name": "str", "library_path": "str | Path | None", "return": "ActuatorSpec"},
    "list_available_actuators": {"library_path": "str | Path | None", "return": "list[str]"},
    "resolve_torque_limit": {"raw_spec": "dict", "return": "float | None"},
    "resolve_speed_limit": {"raw_spec": "dict", "return": "float | None"},
}


@pytest.mark.parametrize("name", ANNOTATIONS)
def test_function_annotations(name):
    fn = getattr(tc, name)
    # Text, in declaration order (parameters, then the result), as with postponed evaluation.
    assert list(fn.__annotations__.items()) == list(ANNOTATIONS[name].items())
    # Every annotation names something the module defines (or a builtin).
    for text in fn.__annotations__.values():
        eval(text, vars(tc))


def test_signatures():
    expected = {
        "_candidate_project_roots": "() -> 'list[Path]'",
        "_get_project_root": "() -> 'Path'",
        "_bindings_roots_under": "(base: 'Path') -> 'list[Path]'",
        "_candidate_bindings_roots": "(search_root: 'str | Path | None' = None) -> 'list[Path]'",
        "find_dtwin_bindings_root": "(search_root: 'str | Path | None' = None) -> 'Path'",
        "_cpu_vendor": "() -> 'str | None'",
        "platform_artifact_targets": "() -> 'list[str]'",
        "_get_platform_key": "() -> 'str'",
        "resolve_dtwin_artifacts": "(model_name: 'str', bindings_root: 'str | Path | None' = None) -> 'DTwinPaths'",
        "list_available_dtwin_artifacts": "(bindings_root: 'str | Path | None' = None) -> 'list[str]'",
    }
    assert {name: str(inspect.signature(getattr(tc, name))) for name in expected} == expected
    assert tc.__doc__ == "Internal DTwin asset discovery, catalog, and validation helpers."
    assert tc.os is os and tc.Path is pathlib.Path and tc.dataclass is dataclasses.dataclass
