"""The reference digital-twin artifacts, loaded through plain ctypes.

The asset tree comes from the build (``<build>/twin_assets``) and is found
through ``VLX_API_VIRTUAL_ASSETS_ROOT``. Each library is loaded the way the
twin runtime loads it: the bindings file runs as a fresh private module, the
library is copied into a directory of its own and loaded with local symbol
binding, the bindings' functions are re-bound to the copy, and the model
record gets three zero-filled blocks and an error buffer.
"""

import ctypes
import importlib.util
import math
import os
import re
import shutil
from pathlib import Path

import pytest

yaml = pytest.importorskip("yaml")

ROOT_VARIABLE = "VLX_API_VIRTUAL_ASSETS_ROOT"
FULL_MODEL = "VLXTWIN_30"
MINIMAL_MODEL = "VLXTWIN_30LITE"
MODELS = (FULL_MODEL, MINIMAL_MODEL)
PLATFORM_KEYS = ("linux64_intel", "linux64_amd")
TARGETS = ("Intel_x8664Linux64", "AMD_x8664Linux64", "ARMCompatible_ARM64bitLP64")
TIME_STEP_S = 5e-05
WARMUP_STEPS = 20000
POSITION, TORQUE, CALIBRATION = 7, 5, 1

# Signals the runtime and the virtual actuator read or write: (required, optional).
FIELDS = {
    "inp": (
        ("Enable", "ResetPos", "ControlType", "Reference", "Load"),
        ("T_ADC", "ref_ff_torque", "ref_impedance_spd", "ref_impedance_acel"),
    ),
    "imp": (("K_stiff", "K_damp", "T_FF"), ("J_imp",)),
    "pid": (("pos_Kp", "spd_Kp", "spd_Ki", "id_Kp", "id_Ki"), ("pos_Ki", "pos_Kd", "FF_gain")),
    "info": (
        (
            "enable", "temp_winding", "T_fb", "T_ref", "id_fb", "id_ref", "iq_fb", "iq_ref",
            "pos_fb", "pos_ref", "spd_fb", "spd_ref", "vd_ref", "vq_ref",
        ),
        (),
    ),
    "motor": (
        (
            "m_Te", "m_Tl", "m_acc", "m_eff_elec", "m_eff_mec", "m_i_dc", "m_ia", "m_ib", "m_ic",
            "m_id", "m_iq", "m_pos1", "m_pos2", "m_pwr_dc", "m_pwr_elec", "m_pwr_mec", "m_spd1",
            "m_spd2", "m_va", "m_vb", "m_vc", "m_vd", "m_vq",
        ),
        (),
    ),
    "meas": (("turn", "turn2", "T", "e_pos", "pos", "pos2", "spd", "spd2"), ()),
    "debug": (
        (
            "T_fb_max", "T_ref_max", "i_max", "pos_fb_max", "pos_fb_min", "pos_ref_max",
            "pos_ref_min", "spd_fb_max", "spd_ref_max", "spd_ref_min",
        ),
        (),
    ),
    "lim": (
        (
            "lim_T", "lim_pos_max", "lim_pos_min", "lim_spd_max", "lim_spd_min", "prof_pos_max",
            "prof_pos_min", "prof_spd_max", "prof_spd_min",
        ),
        (),
    ),
}
GETTERS = (
    ("imp", "get_impedance_ptr"),
    ("pid", "get_pid_ptr"),
    ("debug", "get_debug_ptr"),
    ("info", "get_info_ptr"),
    ("inp", "get_inports_ptr"),
    ("lim", "get_lim_ptr"),
    ("meas", "get_meas_ptr"),
    ("motor", "get_motor_ptr"),
)
OPTIONAL_INPORTS = ("ref_ff_torque", "ref_impedance_spd", "ref_impedance_acel")


@pytest.fixture(scope="module")
def assets_root():
    value = os.environ.get(ROOT_VARIABLE)
    if not value:
        pytest.skip(f"{ROOT_VARIABLE} is not set: point it at the build's twin_assets folder")
    return Path(value)


@pytest.fixture(scope="module")
def catalogue_path(assets_root):
    path = assets_root / "data" / "assets" / "actuators" / "actuators_library.yaml"
    assert path.is_file(), f"no catalogue at {path}"
    return path


@pytest.fixture(scope="module")
def catalogue(catalogue_path):
    with catalogue_path.open("r", encoding="utf-8") as handle:
        return yaml.safe_load(handle)["actuators"]


def artifact_paths(catalogue_path, catalogue, model, key):
    """Library and bindings of one catalogue entry, joined onto the data folder."""
    base = catalogue_path.resolve().parent.parent.parent
    entry = catalogue[model]["simulation"]["dtwin_model"][key]
    return base / entry["library"], base / entry["py_bindings"]


class TwinCopy:
    """One private, isolated instance of a twin library."""

    def __init__(self, library, bindings, directory):
        spec = importlib.util.spec_from_file_location("dtwin", str(Path(bindings).resolve()))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)

        directory.mkdir(parents=True, exist_ok=True)
        source = Path(library).resolve()
        self.copy_path = directory / source.name
        shutil.copy2(source, self.copy_path)
        handle = ctypes.CDLL(str(self.copy_path), mode=ctypes.RTLD_LOCAL)
        module._dll = handle
        self.rebound = []
        for name, value in list(vars(module).items()):
            if not isinstance(value, ctypes._CFuncPtr):
                continue
            try:
                fresh = getattr(handle, name)
            except AttributeError:
                continue
            fresh.restype = value.restype
            fresh.argtypes = value.argtypes
            setattr(module, name, fresh)
            self.rebound.append(name)
        self.lib = module
        self.handle = handle

        for attribute, getter in GETTERS:
            setattr(self, attribute, getattr(module, getter)().contents)

        self.model = module.RT_MODEL_DT_T()
        self.model.blockIO = ctypes.pointer(module.B_DT_T())
        self.model.dwork = ctypes.pointer(module.DW_DT_T())
        self.model.prevZCSigState = ctypes.pointer(module.PrevZCX_DT_T())
        self.model.errorStatus = ctypes.cast(ctypes.create_string_buffer(256), ctypes.POINTER(ctypes.c_char))

    def call(self, name):
        getattr(self.lib, name)(ctypes.pointer(self.model))

    def apply_optional_inports(self):
        for name in OPTIONAL_INPORTS:
            if hasattr(self.inp, name):
                setattr(self.inp, name, 0.0)

    def initialize(self, mode):
        """The runtime's initialisation: warm-up, motor off, position reset."""
        self.call("DT_initialize")
        self.inp.Enable = True
        self.inp.ResetPos = False
        self.inp.ControlType = CALIBRATION
        self.inp.Load = 0.0
        self.inp.Reference = 0.0
        self.apply_optional_inports()
        for _ in range(WARMUP_STEPS):
            self.call("DT_step")
        self.inp.Enable = False
        self.call("DT_step")
        self.inp.ResetPos = True
        self.call("DT_step")
        self.inp.ControlType = mode

    def step(self, reference, load=0.0, steps=1):
        for _ in range(steps):
            self.inp.Reference = reference
            self.inp.Load = load
            self.apply_optional_inports()
            self.call("DT_step")


def read_text(handle, symbol):
    """An exported NUL-terminated text, read through a 1024-byte window."""
    window = (ctypes.c_char * 1024).in_dll(handle, symbol)
    return bytes(window).split(b"\0", 1)[0].decode("utf-8")


def catalogue_cases():
    return [pytest.param((model, key), id=f"{model}-{key}") for model in MODELS for key in PLATFORM_KEYS]


@pytest.fixture
def twin(request, catalogue_path, catalogue, tmp_path):
    model, key = request.param
    library, bindings = artifact_paths(catalogue_path, catalogue, model, key)
    return model, TwinCopy(library, bindings, tmp_path / "copy")


def test_catalogue_names_every_artifact(assets_root, catalogue_path, catalogue):
    assert set(MODELS) <= set(catalogue)
    listing = re.compile(r"^lib([A-Z0-9_]+?)_(AMD|Intel|Apple|ARMCompatible)_.*\.(so|dylib|dll)$")
    for model in MODELS:
        for key in PLATFORM_KEYS:
            library, bindings = artifact_paths(catalogue_path, catalogue, model, key)
            assert library.is_file() and bindings.is_file()
            assert library.parent == bindings.parent
            assert re.fullmatch(r"digital_twin_libs_bindings_.+", library.parent.name)
            assert library.parent.parent == catalogue_path.parent
            target = library.name[len(f"lib{model}_"):-len(".so")]
            assert target in TARGETS
            assert library.name == f"lib{model}_{target}.so"
            assert bindings.name == f"bindings_{model}_{target}.py"
            match = listing.match(library.name)
            assert match and match.group(1) == model


def test_catalogue_gives_sensible_limits(catalogue):
    # The catalogue's own limit rules: stall torque as it stands (else peak
    # x 1.4), maximum speed converted from rpm.
    for model in MODELS:
        points = catalogue[model]["technical_specifications"]["performance"]["operating_points"]
        torque = float(points["peak"]["stall_torque_Nm"])
        speed = float(points["peak"]["maximum_speed_rpm"]) * 2 * math.pi / 60
        assert 25.0 <= torque <= 40.0
        assert 20.0 <= speed <= 35.0
        assert float(points["peak"]["peak_torque_Nm"]) <= torque
        assert float(points["rated"]["rated_torque_Nm"]) < float(points["peak"]["peak_torque_Nm"])


@pytest.mark.parametrize("twin", catalogue_cases(), indirect=True)
def test_bindings_describe_the_library(twin):
    model, copy = twin
    full = model == FULL_MODEL
    for name, size in copy.lib._C_STRUCT_SIZES.items():
        assert ctypes.sizeof(getattr(copy.lib, name)) == size, name
    for view, (required, optional) in FIELDS.items():
        names = {field[0] for field in type(getattr(copy, view))._fields_}
        assert set(required) <= names, view
        assert (set(optional) <= names) if full else not (set(optional) & names), view
    expected = {"DT_initialize", "DT_step", "DT_terminate"} | {getter for _, getter in GETTERS}
    if full:
        expected.add("get_sim_time_step_s")
    assert set(copy.rebound) == expected


@pytest.mark.parametrize("twin", catalogue_cases(), indirect=True)
def test_optional_exports(twin):
    model, copy = twin
    if model == FULL_MODEL:
        assert copy.lib.get_sim_time_step_s() == TIME_STEP_S
        cutoffs = copy.lib.Filter_type.in_dll(copy.handle, "Filter")
        assert cutoffs.spd_cutoff > 0 and cutoffs.current_cutoff > cutoffs.spd_cutoff
        assert read_text(copy.handle, "MOTOR_MODEL") == model
        commits = read_text(copy.handle, "SUBMODULE_COMMITS")
        assert commits.isprintable() and model in commits
    else:
        assert not hasattr(copy.lib, "get_sim_time_step_s")
        assert not hasattr(copy.lib, "Filter_type")
        with pytest.raises(AttributeError):
            copy.handle.get_sim_time_step_s
        for symbol in ("Filter", "MOTOR_MODEL", "SUBMODULE_COMMITS"):
            with pytest.raises(ValueError):
                (ctypes.c_char * 1024).in_dll(copy.handle, symbol)


@pytest.mark.parametrize("twin", catalogue_cases(), indirect=True)
def test_model_initialises_steps_and_terminates(twin):
    _, copy = twin
    assert copy.pid.spd_Kp > 0 and copy.lim.lim_T > 0
    copy.initialize(POSITION)
    assert copy.info.enable == 0.0
    assert copy.inp.ResetPos

    # Torque: the torque feedback follows the reference and the output turns.
    copy.inp.ControlType = TORQUE
    copy.inp.Enable = True
    copy.step(10.0, steps=200)
    assert copy.info.enable == 1.0
    assert copy.info.T_fb == pytest.approx(10.0, rel=0.01)
    assert copy.meas.spd > 0.5 and copy.motor.m_pwr_elec > 0

    # Position: back to a 1 rad target, reached and held.
    copy.inp.ControlType = POSITION
    copy.step(1.0, steps=20000)
    assert copy.info.pos_fb == pytest.approx(1.0, abs=1e-3)
    assert copy.motor.m_pwr_dc == pytest.approx(copy.motor.m_i_dc * 48.0)
    for view in ("info", "meas", "motor"):
        for field, _ in type(getattr(copy, view))._fields_:
            assert math.isfinite(getattr(getattr(copy, view), field)), f"{view}.{field}"

    copy.call("DT_terminate")
    copy.initialize(POSITION)
    assert copy.info.pos_fb == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("model", MODELS)
def test_private_copies_share_nothing(model, catalogue_path, catalogue, tmp_path):
    library, bindings = artifact_paths(catalogue_path, catalogue, model, PLATFORM_KEYS[0])
    first = TwinCopy(library, bindings, tmp_path / "first")
    second = TwinCopy(library, bindings, tmp_path / "second")
    assert ctypes.addressof(first.pid) != ctypes.addressof(second.pid)

    first.pid.spd_Kp = 1.25
    assert second.pid.spd_Kp != 1.25

    first.initialize(TORQUE)
    second.initialize(TORQUE)
    first.inp.Enable = True
    first.step(5.0, steps=1000)
    second.step(0.0, steps=1)
    assert first.meas.pos > 0.01
    assert second.meas.pos == 0.0
    assert second.info.T_ref == 0.0
