import ctypes
import gc
import inspect
import math
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
from support import minitwin as mt
from support.stepping import drive, force_ctypes_path, foreign_calls

from vlx_api import _twin_runtime as rt
from vlx_api._twin_runtime import ActuatorWrapper

needs_cc = pytest.mark.skipif(not mt.have_cc(), reason="needs a C compiler")

@pytest.fixture(scope="module")
def full_twin(tmp_path_factory):
    return mt.make_twin(tmp_path_factory.mktemp("full"))


@pytest.fixture(scope="module")
def minimal_twin(tmp_path_factory):
    return mt.make_twin(tmp_path_factory.mktemp("minimal"), optional=False, filter=None, filter_type=None,
                        motor_model=None, commits=None)


@pytest.fixture(scope="module")
def float_twin(tmp_path_factory):
    return mt.make_twin(tmp_path_factory.mktemp("float"), float_inputs=True)


@pytest.fixture(params=["full", "minimal"])
def twin(request):
    return request.getfixturevalue(f"{request.param}_twin")


@pytest.fixture
def make():
    """Builds wrappers and removes their private directories afterwards."""
    made = []

    def build(lib, bindings, cls=ActuatorWrapper):
        w = cls(lib, bindings)
        made.append(w)
        return w

    yield build
    for w in made:
        shutil.rmtree(w.tmp_dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Module constants and time-step helpers


def test_module_constants():
    assert (rt._DTWIN_CONTROL_CALIBRATION, rt._DTWIN_CONTROL_POSITION, rt._DTWIN_DEFAULT_SIM_RATE_HZ) == (1, 7, 20000)
    assert type(rt._DTWIN_DEFAULT_TIME_STEP_S) is float and rt._DTWIN_DEFAULT_TIME_STEP_S == 5e-05
    assert rt._DTWIN_INITIALIZATION_WARMUP_S == 1.0
    assert rt.get_default_dtwin_time_step_s() == 5e-05
    assert 1.0 / rt.get_default_dtwin_time_step_s() == 20000.0


def test_default_time_step_read_at_call_time(monkeypatch):
    monkeypatch.setattr(rt, "_DTWIN_DEFAULT_TIME_STEP_S", 0.001)
    assert rt.get_default_dtwin_time_step_s() == 0.001


@pytest.mark.parametrize(
    "duration, step, expected",
    [(1.0, 5e-05, 20000), (1.0, 0.4, 2), (3.5, 1.0, 4), (2.5, 1, 2), (1.0, 2.0, 1), (0.0, 0.001, 1),
     (-1.0, 0.001, 1), (True, 0.25, 4)],
)
def test_steps_for_duration(duration, step, expected):
    n = rt._steps_for_duration(duration, step)
    assert type(n) is int and n == expected


@pytest.mark.parametrize("step, text", [(0.0, "0.0"), (-5e-05, "-5e-05"), (-0.0, "-0.0"), (-3, "-3.0")])
def test_steps_for_duration_refuses_non_positive_step(step, text):
    with pytest.raises(RuntimeError) as e:
        rt._steps_for_duration(1.0, step)
    assert str(e.value) == f"Invalid DTwin simulation timestep: {text}"


def test_steps_for_duration_conversion_errors():
    with pytest.raises(ValueError):  # NaN passes the check, round() refuses it
        rt._steps_for_duration(1.0, math.nan)
    with pytest.raises(TypeError):
        rt._steps_for_duration("1.0", 0.1)
    with pytest.raises(TypeError):
        rt._steps_for_duration(1.0, None)


# ---------------------------------------------------------------------------
# Class surface and construction

OPERATIONS = [
    "__init__", "initialize", "step", "terminate", "_load_isolated", "_rebind_ctypes_functions", "_bind_ctypes",
    "_bind_optional_global", "_apply_optional_inports", "set_position_kp", "get_position_kp",
    "set_feedforward_gain", "get_feedforward_gain", "set_speed_gains", "get_speed_gains", "set_current_gains",
    "get_current_gains", "set_address", "get_address", "address", "_decode_c_string_bytes",
    "_decode_optional_c_string", "get_motor_model", "get_submodule_commits", "get_dtwin_version",
    "get_sim_time_step_s", "set_control_type", "set_enable", "set_impedance_gains", "get_impedance_gains",
    "set_impedance_inertia", "set_damping", "set_stiffness", "set_torque_feedforward", "set_impedance_references",
    "set_filter_cutoffs", "get_filter_cutoffs", "set_home_position",
]

ATTRIBUTES = [
    "tmp_dir", "_lib", "imp", "pid", "debug", "info", "inp", "lim", "meas", "motor", "filter", "model",
    "_initialized", "_feedforward_gain", "_reference_feedforward_torque", "_impedance_speed_reference",
    "_impedance_acceleration_reference", "id_tag",
]


def test_class_surface():
    assert ActuatorWrapper.__bases__ == (object,)
    names = [n for n, v in vars(ActuatorWrapper).items() if callable(v) or isinstance(v, property)]
    assert names == OPERATIONS
    assert ActuatorWrapper.MOTOR_OFF is False and ActuatorWrapper.MOTOR_ON is True
    assert type(ActuatorWrapper.instance_count) is int
    sig = inspect.signature
    assert str(sig(ActuatorWrapper.step)).endswith("ref_value: 'float', load: 'float' = 0.0)")
    assert str(sig(ActuatorWrapper.initialize)).endswith("mode: 'int' = 7)")
    assert str(sig(ActuatorWrapper.__init__)).endswith("shared_lib_path: 'str', ctypes_path: 'str')")
    assert ActuatorWrapper.get_dtwin_version.__doc__.endswith(
        "Return DTwin build metadata exported by the generated library.")


# The type hints as texts, per member (the property by its getter).
HINTS = [
    (rt.get_default_dtwin_time_step_s, {"return": "float"}),
    (rt._steps_for_duration, {"duration_s": "float", "time_step_s": "float", "return": "int"}),
    (ActuatorWrapper.__init__, {"shared_lib_path": "str", "ctypes_path": "str"}),
    (ActuatorWrapper.initialize, {"mode": "int"}),
    (ActuatorWrapper.step, {"ref_value": "float", "load": "float"}),
    (ActuatorWrapper.terminate, {}),
    (ActuatorWrapper.set_home_position, {}),
    (ActuatorWrapper._apply_optional_inports, {}),
    (ActuatorWrapper._load_isolated, {"lib_path": "Path", "binding_path": "Path", "return": "None"}),
    (ActuatorWrapper._rebind_ctypes_functions, {"return": "None"}),
    (ActuatorWrapper._bind_ctypes, {"return": "None"}),
    (ActuatorWrapper._bind_optional_global, {"type_name": "str", "symbol_name": "str"}),
    (ActuatorWrapper.get_sim_time_step_s, {"return": "float"}),
    (ActuatorWrapper.set_position_kp, {"kp": "float", "return": "None"}),
    (ActuatorWrapper.get_position_kp, {"return": "float"}),
    (ActuatorWrapper.set_feedforward_gain, {"gain": "float", "return": "None"}),
    (ActuatorWrapper.get_feedforward_gain, {"return": "float"}),
    (ActuatorWrapper.set_speed_gains, {"kp": "float", "ki": "float", "return": "None"}),
    (ActuatorWrapper.get_speed_gains, {"return": "tuple[float, float]"}),
    (ActuatorWrapper.set_current_gains, {"kp": "float", "ki": "float", "return": "None"}),
    (ActuatorWrapper.get_current_gains, {"return": "tuple[float, float]"}),
    (ActuatorWrapper.set_address, {"address": "int", "return": "None"}),
    (ActuatorWrapper.get_address, {"return": "int | None"}),
    (ActuatorWrapper.address.fget, {"return": "int | None"}),
    (ActuatorWrapper.set_control_type, {"control_type": "int"}),
    (ActuatorWrapper.set_enable, {"enable": "bool"}),
    (ActuatorWrapper.set_impedance_gains, {"k_stiff": "float", "k_damp": "float", "t_ff": "float"}),
    (ActuatorWrapper.get_impedance_gains, {"return": "dict[str, float]"}),
    (ActuatorWrapper.set_impedance_inertia, {"j_imp": "float"}),
    (ActuatorWrapper.set_damping, {"k_damp": "float"}),
    (ActuatorWrapper.set_stiffness, {"k_stiff": "float"}),
    (ActuatorWrapper.set_torque_feedforward, {"t_ff": "float"}),
    (ActuatorWrapper.set_impedance_references,
     {"speed_reference": "float | None", "acceleration_reference": "float | None"}),
    (ActuatorWrapper.set_filter_cutoffs, {"speed_cutoff": "float | None", "current_cutoff": "float | None"}),
    (ActuatorWrapper.get_filter_cutoffs, {"return": "dict[str, float]"}),
    (ActuatorWrapper._decode_c_string_bytes, {"return": "str"}),
    (ActuatorWrapper._decode_optional_c_string, {"symbol_name": "str", "return": "str"}),
    (ActuatorWrapper.get_motor_model, {"return": "str"}),
    (ActuatorWrapper.get_submodule_commits, {"return": "str"}),
    (ActuatorWrapper.get_dtwin_version, {"return": "str"}),
]


@pytest.mark.parametrize("fn, hints", HINTS, ids=lambda v: getattr(v, "__name__", ""))
def test_type_hints(fn, hints):
    assert fn.__annotations__ == hints
    assert list(fn.__annotations__) == list(hints)


def test_signatures_show_type_hints():
    sig = inspect.signature
    assert str(sig(ActuatorWrapper.set_address)) == "(self, address: 'int') -> 'None'"
    assert str(sig(ActuatorWrapper.set_filter_cutoffs)) == (
        "(self, speed_cutoff: 'float | None' = None, current_cutoff: 'float | None' = None)")
    assert str(sig(rt._steps_for_duration)) == "(duration_s: 'float', time_step_s: 'float') -> 'int'"


@needs_cc
def test_construction_state(full_twin, make):
    lib, bindings = full_twin
    before = ActuatorWrapper.instance_count
    w = make(lib, bindings)
    assert ActuatorWrapper.instance_count == before + 1
    assert list(vars(w))[: len(ATTRIBUTES)] == ATTRIBUTES
    assert isinstance(w.tmp_dir, Path) and [p.name for p in w.tmp_dir.iterdir()] == ["libminitwin.so"]
    assert w._lib.__name__ == "dtwin" and sys.modules.get("dtwin") is not w._lib
    assert Path(w._lib._dll._name).parent == w.tmp_dir
    assert (w._initialized, w.id_tag) == (False, None)
    assert [getattr(w, n) for n in ATTRIBUTES[13:17]] == [0.0] * 4
    assert type(w.inp).__name__ == "InT" and w.pid.pos_Kp == 20.0
    assert w.get_address() is None and not hasattr(w, "_address")
    m = w.model
    assert type(m) is w._lib.RT_MODEL_DT_T
    assert bytes(m.blockIO.contents) == bytes(ctypes.sizeof(w._lib.B_DT_T))
    assert bytes(m.dwork.contents) == bytes(ctypes.sizeof(w._lib.DW_DT_T))
    assert bytes(m.prevZCSigState.contents) == b"\0"
    assert ctypes.string_at(ctypes.addressof(m.errorStatus.contents), 256) == bytes(256)


@needs_cc
@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("bad", [Path, type("Text", (str,), {}), lambda s: None])
def test_argument_types_refused_before_anything(full_twin, monkeypatch, which, bad):
    made = []
    monkeypatch.setattr(tempfile, "mkdtemp", lambda *a: made.append(1))
    args = list(full_twin)
    args[which] = bad(args[which])
    before = ActuatorWrapper.instance_count
    with pytest.raises(TypeError, match=["shared_lib_path", "ctypes_path"][which] + " must be str"):
        ActuatorWrapper(*args)
    assert made == [] and ActuatorWrapper.instance_count == before


@needs_cc
@pytest.mark.parametrize("name", [b"bindings.txt", b"bindings\xff.txt"])  # the second is not valid UTF-8
def test_unloadable_bindings_path(full_twin, tmp_path, monkeypatch, name):
    made = []
    monkeypatch.setattr(tempfile, "mkdtemp", lambda *a: made.append(1))
    text = tmp_path / os.fsdecode(name)
    text.write_text("x = 1\n")
    passed = str(tmp_path) + "/./" + os.fsdecode(name)
    with pytest.raises(ImportError) as e:
        ActuatorWrapper(full_twin[0], passed)
    assert str(e.value) == f"Could not load digital-twin bindings from {Path(passed)}"
    assert made == []


@needs_cc
@pytest.mark.parametrize("case, error", [
    ("missing bindings", FileNotFoundError),  # before any directory is made
    ("missing library", FileNotFoundError),
    ("junk library", OSError),  # the loader's error
    ("empty bindings", AttributeError),
    ("missing getter", AttributeError),
    ("getter of the wrong type", TypeError),
])
def test_failed_construction_keeps_count_and_leaves_no_directory(full_twin, tmp_path, monkeypatch, case, error):
    lib, bindings = full_twin
    junk = tmp_path / "libtext.so"
    junk.write_text("text")
    empty = tmp_path / "empty.py"
    empty.write_text("")
    extra = {"missing getter": "del get_lim_ptr\n", "getter of the wrong type": "get_lim_ptr = 5\n"}.get(case)
    if extra:
        lib, broken = mt.make_twin(tmp_path / "broken", extra_py=extra)
    args = {
        "missing bindings": (lib, str(tmp_path / "missing.py")),
        "missing library": (str(tmp_path / "missing.so"), bindings),
        "junk library": (str(junk), bindings),
        "empty bindings": (lib, str(empty)),
        "missing getter": (lib, extra and broken),
        "getter of the wrong type": (lib, extra and broken),
    }[case]
    temp = tmp_path / "temp"
    temp.mkdir()
    mkdtemp = tempfile.mkdtemp
    made = []
    monkeypatch.setattr(tempfile, "mkdtemp", lambda: made.append(mkdtemp(dir=temp)) or made[-1])
    before = ActuatorWrapper.instance_count
    with pytest.raises(error):
        ActuatorWrapper(*args)
    assert len(made) == (0 if case == "missing bindings" else 1)
    assert list(temp.iterdir()) == []  # removed before the error reached the caller
    assert ActuatorWrapper.instance_count == before


@needs_cc
def test_dropped_wrapper_removes_its_directory_and_a_kept_one_stays_whole(full_twin):
    dropped = ActuatorWrapper(*full_twin)
    kept = ActuatorWrapper(*full_twin)
    directory = dropped.tmp_dir
    del dropped
    gc.collect()
    assert not directory.exists()
    assert [p.name for p in kept.tmp_dir.iterdir()] == ["libminitwin.so"]
    kept.initialize()
    kept.step(0.5)
    kept.terminate()
    assert not kept.tmp_dir.exists()
    del kept
    gc.collect()  # the finaliser finds the directory gone and says nothing


@needs_cc
def test_interpreter_exit_with_live_wrappers(full_twin, tmp_path):
    script = textwrap.dedent(
        f"""
        from vlx_api._twin_runtime import ActuatorWrapper
        idle = ActuatorWrapper(*{tuple(full_twin)!r})
        running = ActuatorWrapper(*{tuple(full_twin)!r})
        running.initialize()
        cycle = [running]
        cycle.append(cycle)
        print(idle.tmp_dir)
        print(running.tmp_dir)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         cwd=tempfile.gettempdir())
    assert (out.returncode, out.stderr) == (0, "")
    directories = out.stdout.split()
    assert len(directories) == 2 and not any(os.path.exists(d) for d in directories)


@needs_cc
def test_two_wrappers_on_the_same_files_are_isolated(full_twin, make):
    a, b = make(*full_twin), make(*full_twin)
    assert a.tmp_dir != b.tmp_dir
    assert [p.name for p in b.tmp_dir.iterdir()] == ["libminitwin.so"]
    a.set_position_kp(99.0)
    assert (a.pid.pos_Kp, b.pid.pos_Kp) == (99.0, 20.0)
    a.initialize()
    a.step(1.0)
    assert mt.counters(a)["mt_step_calls"] == 20003 and mt.counters(b)["mt_step_calls"] == 0
    assert a.meas.spd != 0.0 and b.meas.spd == 0.0


@needs_cc
def test_symlinked_library_copy_is_named_after_its_target(tmp_path, make):
    real = mt.build_library(tmp_path / "real", name="libreal_1.so")
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "libminitwin.so"
    link.symlink_to(real)
    bindings = mt.write_bindings(tmp_path / "links", link)
    w = make(str(link), str(bindings))
    assert [p.name for p in w.tmp_dir.iterdir()] == ["libreal_1.so"]


@needs_cc
def test_foreign_functions_rebound_to_the_copy(full_twin, make):
    w = make(*full_twin)
    originals = w._lib.ORIGINALS
    assert w._lib.libc_labs is originals["libc_labs"]  # the copy does not export it
    for name in ("get_pid_ptr", "mt_version"):
        fresh, old = getattr(w._lib, name), originals[name]
        assert fresh is not old and fresh is getattr(w._lib._dll, name)
        assert (fresh.restype, fresh.argtypes) == (old.restype, old.argtypes)
    assert w._lib.mt_version() == 3


@needs_cc
@pytest.mark.parametrize(
    "lib_filter, filter_type, extra, expect",
    [
        ("both", "both", "", "copy"),
        (None, "both", "", None),
        (None, "spd", "Filter = Filter_type(spd_cutoff=7.0)\n", "own"),
        ("both", None, "class _F(ctypes.Structure):\n    _fields_ = [('spd_cutoff', ctypes.c_double)]\n"
                       "Filter = _F(spd_cutoff=7.0)\n", "own"),
    ],
    ids=["exported", "absent", "own-object", "no-filter-type"],
)
def test_filter_binding(tmp_path, make, lib_filter, filter_type, extra, expect):
    w = make(*mt.make_twin(tmp_path, filter=lib_filter, filter_type=filter_type, extra_py=extra))
    if expect is None:
        assert w.filter is None
    elif expect == "own":
        assert w.filter is w._lib.Filter
    else:
        w.set_filter_cutoffs(speed_cutoff=11.0)
        assert w._lib.Filter_type.in_dll(w._lib._dll, "Filter").spd_cutoff == 11.0


# ---------------------------------------------------------------------------
# Lifecycle


@needs_cc
def test_initialize_runs_the_warm_up(twin, make):
    w = make(*twin)
    optional = hasattr(w.inp, "ref_ff_torque")
    w.set_torque_feedforward(1.5)
    if optional:
        w.inp.ref_ff_torque = 9.0
    w.set_control_type(5)
    w.set_enable(True)
    w.initialize()
    c = mt.counters(w)
    assert (c["mt_init_calls"], c["mt_step_calls"], c["mt_calib_steps"], c["mt_reset_steps"]) == (1, 20002, 20000, 1)
    i = w.inp
    assert (i.ControlType, i.Enable, i.ResetPos, i.Reference, i.Load) == (7, False, True, 0.0, 0.0)
    assert w._initialized is True
    if optional:
        assert i.ref_ff_torque == 1.5


@needs_cc
@pytest.mark.parametrize("mode, expected", [(6, 6), (7.9, 7), (True, 1)])
def test_initialize_mode(full_twin, make, mode, expected):
    w = make(*full_twin)
    w.initialize(mode=mode)
    assert w.inp.ControlType == expected


@needs_cc
def test_initialize_refusals(full_twin, make):
    w = make(*full_twin)
    with pytest.raises(TypeError, match="mode must be int, not str"):
        w.initialize("7")
    assert mt.counters(w)["mt_init_calls"] == 0
    w.initialize()
    with pytest.raises(RuntimeError, match=r"^Simulator already initialized\. Call terminate\(\) first\.$"):
        w.initialize()
    with pytest.raises(TypeError):  # the mode is converted before the state is looked at
        w.initialize("7")
    assert mt.counters(w)["mt_init_calls"] == 1 and mt.counters(w)["mt_step_calls"] == 20002


@needs_cc
def test_terminate_lifecycle_and_instance_count(full_twin, make):
    w = make(*full_twin)
    count = ActuatorWrapper.instance_count
    with pytest.raises(RuntimeError, match=r"^Simulator not initialized\. Call initialize\(\) first\.$"):
        w.terminate()
    assert w.tmp_dir.exists() and ActuatorWrapper.instance_count == count
    w.initialize()
    w.terminate()
    assert not w.tmp_dir.exists() and w._initialized is False
    assert ActuatorWrapper.instance_count == count - 1
    w.initialize()  # the copy stays loaded
    w.step(0.5)
    w.terminate()  # directory already gone: returns normally, counts the wrapper no further
    assert ActuatorWrapper.instance_count == count - 1
    assert mt.counters(w)["mt_term_calls"] == 2 and mt.counters(w)["mt_init_calls"] == 2


@needs_cc
def test_instance_count_never_negative(full_twin, make, monkeypatch):
    w = make(*full_twin)
    monkeypatch.setattr(ActuatorWrapper, "instance_count", 0)
    w.initialize()
    w.terminate()
    assert ActuatorWrapper.instance_count == 0


@needs_cc
def test_terminate_passes_removal_errors_after_its_effects(full_twin, make, monkeypatch):
    w = make(*full_twin)
    w.initialize()
    count = ActuatorWrapper.instance_count

    def refuse(path):
        raise PermissionError("no")

    monkeypatch.setattr(shutil, "rmtree", refuse)
    with pytest.raises(PermissionError):
        w.terminate()
    assert w._initialized is False and ActuatorWrapper.instance_count == count - 1
    assert mt.counters(w)["mt_term_calls"] == 1


@needs_cc
def test_step_inputs(twin, make):
    w = make(*twin)
    w.initialize()
    w.step(0.5, 2.0)
    assert (w.inp.Reference, w.inp.Load) == (0.5, 2.0)
    w.step(0.5)
    assert w.inp.Load == 0.0
    w.step(load=1, ref_value=3)
    assert (w.inp.Reference, w.inp.Load) == (3.0, 1.0)
    steps = mt.counters(w)["mt_step_calls"]
    for bad in [("x",), (1.0, "2"), (None,)]:
        with pytest.raises(TypeError):
            w.step(*bad)
    assert (w.inp.Reference, w.inp.Load) == (3.0, 1.0) and mt.counters(w)["mt_step_calls"] == steps
    with pytest.raises(TypeError, match=r"step\(\) missing 1 required positional argument: 'ref_value'"):
        w.step()
    with pytest.raises(TypeError, match=r"step\(\) takes from 2 to 3 positional arguments but 4 were given"):
        w.step(1, 2, 3)
    with pytest.raises(TypeError, match=r"step\(\) got an unexpected keyword argument 'torque'"):
        w.step(1, torque=2)
    with pytest.raises(TypeError, match=r"step\(\) got multiple values for argument 'ref_value'"):
        w.step(1, ref_value=2)


@needs_cc
def test_step_writes_cached_references_before_each_step(full_twin, make):
    w = make(*full_twin)
    w.initialize()
    w.set_torque_feedforward(0.5)
    w.set_impedance_references(1.25, -2.0)
    w.inp.ref_ff_torque = w.inp.ref_impedance_spd = w.inp.ref_impedance_acel = 7.0
    w.step(0.0)
    assert (w.inp.ref_ff_torque, w.inp.ref_impedance_spd, w.inp.ref_impedance_acel) == (0.5, 1.25, -2.0)


@needs_cc
def test_set_home_position(twin, make):
    w = make(*twin)
    w.initialize()
    w.set_home_position()
    c = mt.counters(w)
    assert c["mt_reset_steps"] == 2 and c["mt_step_calls"] == 20003
    assert w.inp.ResetPos is False
    w.set_home_position()  # needs no initialisation check either
    assert mt.counters(w)["mt_reset_steps"] == 3


@needs_cc
@pytest.mark.parametrize(
    "time_step, extra, expected, warmup",
    [
        (None, "", 5e-05, 20000),
        (0.001, "", 0.001, 1000),
        (0.001, "get_sim_time_step_s = _orig.get_sim_time_step_s\n", 0.001, 1000),
        (None, "CALLS = []\ndef get_sim_time_step_s():\n    CALLS.append(1)\n    return 0.0002\n", 0.0002, 5000),
    ],
    ids=["default", "library-export", "bindings-foreign-function", "bindings-python-function"],
)
def test_time_step_sources(tmp_path, make, time_step, extra, expected, warmup):
    w = make(*mt.make_twin(tmp_path, time_step=time_step, extra_py=extra))
    assert w.get_sim_time_step_s() == expected
    w.initialize()
    assert mt.counters(w)["mt_step_calls"] == warmup + 2
    if "CALLS" in extra:
        assert len(w._lib.CALLS) == 2  # called afresh each time
    if "_orig" in extra:
        assert w._lib.get_sim_time_step_s.restype is ctypes.c_double


@needs_cc
def test_zero_time_step_fails_initialize_after_model_init(tmp_path, make):
    w = make(*mt.make_twin(tmp_path, extra_py="def get_sim_time_step_s():\n    return 0\n"))
    assert w.get_sim_time_step_s() == 0.0
    with pytest.raises(RuntimeError, match=r"^Invalid DTwin simulation timestep: 0\.0$"):
        w.initialize()
    assert w._initialized is False and mt.counters(w)["mt_init_calls"] == 1
    with pytest.raises(RuntimeError, match="not initialized"):
        w.terminate()


# ---------------------------------------------------------------------------
# Accessors


@needs_cc
def test_gain_accessors(twin, make):
    w = make(*twin)
    w.set_position_kp(kp=3)
    assert w.get_position_kp() == 3.0 and type(w.get_position_kp()) is float
    w.set_speed_gains(2, 1)
    assert w.get_speed_gains() == (2.0, 1.0) and all(type(v) is float for v in w.get_speed_gains())
    w.set_current_gains(kp=4.0, ki=5.0)
    assert (w.pid.id_Kp, w.pid.id_Ki) == (4.0, 5.0) and w.get_current_gains() == (4.0, 5.0)
    with pytest.raises(TypeError):
        w.set_speed_gains(1.0, "x")
    with pytest.raises(TypeError):
        w.set_current_gains(None, 1.0)
    assert w.get_speed_gains() == (2.0, 1.0) and w.get_current_gains() == (4.0, 5.0)
    w.set_position_kp(float("nan"))
    w.set_speed_gains(-1.0, float("inf"))
    assert math.isnan(w.get_position_kp()) and w.get_speed_gains() == (-1.0, math.inf)


@needs_cc
def test_feedforward_gain(twin, make):
    w = make(*twin)
    has_field = hasattr(w.pid, "FF_gain")
    pid_before = bytes(w.pid)
    assert w.get_feedforward_gain() == (0.75 if has_field else 0.0)
    w.set_feedforward_gain(0.25)
    assert w._feedforward_gain == 0.25 and w.get_feedforward_gain() == 0.25
    if has_field:
        assert w.pid.FF_gain == 0.25
        w.pid.FF_gain = 0.5  # the model's field wins over the wrapper's value
        assert w.get_feedforward_gain() == 0.5
    else:
        assert bytes(w.pid) == pid_before


@needs_cc
def test_address(full_twin, make):
    w = make(*full_twin)
    assert w.get_address() is None and w.address is None
    for given, stored in [(5.9, 5), (True, 1), (0, 0), (-3, -3), (20000, 20000)]:
        w.set_address(given)
        assert w.get_address() == stored and type(w.address) is int
    for bad in (None, "16"):
        with pytest.raises(TypeError):
            w.set_address(bad)
    assert w.address == 20000
    with pytest.raises(AttributeError):
        w.address = 5


@needs_cc
def test_mode_and_enable(full_twin, make):
    w = make(*full_twin)
    for given, written in [(7.9, 7), (True, 1), (6, 6)]:
        w.set_control_type(given)
        assert w.inp.ControlType == written
    with pytest.raises(TypeError):
        w.set_control_type("6")
    for given, on in [(0, False), (None, False), ("no", True), (1, True), ([], False)]:
        w.set_enable(given)
        assert w.inp.Enable is on


@needs_cc
def test_impedance_accessors(twin, make):
    w = make(*twin)
    full = hasattr(w.imp, "J_imp")
    w.set_torque_feedforward(2.5)
    assert w._reference_feedforward_torque == 2.5 and w.imp.T_FF == 2.5
    if full:
        assert w.inp.ref_ff_torque == 2.5
    w.set_impedance_gains(100.0, 2.0)
    assert (w.imp.K_stiff, w.imp.K_damp, w.imp.T_FF) == (100.0, 2.0, 0.0)
    assert w._reference_feedforward_torque == 2.5
    w.set_stiffness(50)
    w.set_damping(k_damp=-1.0)
    w.set_impedance_inertia(0.01)
    gains = w.get_impedance_gains()
    assert list(gains) == ["k_stiff", "k_damp", "t_ff", "j_imp"]
    assert gains["k_stiff"] == 50.0 and gains["k_damp"] == -1.0
    assert gains["j_imp"] == 0.01 if full else math.isnan(gains["j_imp"])
    with pytest.raises(TypeError):
        w.set_impedance_inertia("0.01")
    with pytest.raises(TypeError):
        w.set_impedance_gains(1.0, 2.0, "3")
    assert w.imp.K_stiff == 50.0


@needs_cc
def test_impedance_references(twin, make):
    w = make(*twin)
    full = hasattr(w.inp, "ref_impedance_spd")
    w.set_impedance_references()
    w.set_impedance_references(None, None)
    assert (w._impedance_speed_reference, w._impedance_acceleration_reference) == (0.0, 0.0)
    w.set_impedance_references(None, 2.0)
    assert (w._impedance_speed_reference, w._impedance_acceleration_reference) == (0.0, 2.0)
    w.set_impedance_references(speed_reference=1)
    assert type(w._impedance_speed_reference) is float and w._impedance_speed_reference == 1.0
    if full:
        assert (w.inp.ref_impedance_spd, w.inp.ref_impedance_acel) == (1.0, 2.0)
    with pytest.raises(TypeError):
        w.set_impedance_references("1.0")
    with pytest.raises(TypeError):
        w.set_impedance_references(3.0, "2")
    assert (w._impedance_speed_reference, w._impedance_acceleration_reference) == (1.0, 2.0)


@needs_cc
@pytest.mark.parametrize("lib_filter, filter_type", [("both", "both"), ("spd", "spd"), (None, None)])
def test_filter_cutoffs(tmp_path, make, lib_filter, filter_type):
    w = make(*mt.make_twin(tmp_path, filter=lib_filter, filter_type=filter_type))
    assert w.set_filter_cutoffs(10.0, 20.0) is None
    cut = w.get_filter_cutoffs()
    assert list(cut) == ["speed_cutoff", "current_cutoff"]
    if lib_filter is None:
        assert w.filter is None and all(math.isnan(v) for v in cut.values())
    elif lib_filter == "spd":
        assert cut["speed_cutoff"] == 10.0 and math.isnan(cut["current_cutoff"])
        w.set_filter_cutoffs(current_cutoff=5.0)
        assert w.get_filter_cutoffs()["speed_cutoff"] == 10.0
    else:
        assert cut == {"speed_cutoff": 10.0, "current_cutoff": 20.0}
        w.set_filter_cutoffs(current_cutoff=5)
        assert w.get_filter_cutoffs() == {"speed_cutoff": 10.0, "current_cutoff": 5.0}
    with pytest.raises(TypeError):
        w.set_filter_cutoffs("1")


# ---------------------------------------------------------------------------
# Build-metadata texts


class _Bytes:
    def __bytes__(self):
        return b"ok\0tail"


class _Broken:
    def __bytes__(self):
        raise RuntimeError("broken")


@needs_cc
@pytest.mark.parametrize(
    "raw, text",
    [
        (b"abc\0def", "abc"), (b"", "unknown"), (b"\0abc", "unknown"), (b"\xff", "unknown"),
        (b"\xef\xbb\xbfA", "unknown"), (b"\xc2\xa0", "unknown"), (b"caf\xc3\xa9", "caf\u00e9"),
        (b"a b\tc\nd\re", "a b\tc\nd\re"), (b"ab\x07", "unknown"), (bytearray(b"xy"), "xy"),
        (memoryview(b"mv"), "mv"), ([65, 66, 0, 67], "AB"), ([300], "unknown"), (None, "unknown"),
        ("abc", "unknown"), (1.5, "unknown"), (5, "unknown"), (True, "unknown"), (10**15, "unknown"),
        (_Bytes(), "ok"), ((ctypes.c_char * 4)(b"a", b"b"), "ab"),
    ],
)
def test_decode_c_string_bytes(full_twin, make, raw, text):
    w = make(*full_twin)
    out = w._decode_c_string_bytes(raw)
    assert type(out) is str and out == text


@needs_cc
def test_decode_c_string_bytes_passes_other_errors(full_twin, make):
    w = make(*full_twin)
    with pytest.raises(RuntimeError, match="broken"):
        w._decode_c_string_bytes(_Broken())


@needs_cc
@pytest.mark.parametrize(
    "value, text",
    [
        ("abc", "abc"), ("", ""), ("a\x07", "a\x07"), (b"abc\0def", "abc"), (b"", "unknown"),
        (bytearray(b"\0x"), "unknown"), ((ctypes.c_char * 8)(*b"abc"), "abc"), (ctypes.c_char_p(), "unknown"),
        (ctypes.c_char_p(b""), "unknown"), (ctypes.c_char_p(b"xyz"), "xyz"), (42, "MT-1"), (None, "MT-1"),
        ((ctypes.c_int * 2)(0x636261, 0), "abc"),
    ],
)
def test_bindings_text_sources(full_twin, make, value, text):
    w = make(*full_twin)
    w._lib.MOTOR_MODEL = value
    assert w.get_motor_model() == text


@needs_cc
def test_library_text_sources(full_twin, minimal_twin, make):
    full, minimal = make(*full_twin), make(*minimal_twin)
    assert (full.get_motor_model(), full.get_submodule_commits()) == ("MT-1", "twin 1a2b3c")
    assert full.get_dtwin_version() == full.get_submodule_commits()
    assert (minimal.get_motor_model(), minimal.get_dtwin_version()) == ("unknown", "unknown")
    full._lib.MOTOR_MODEL = 42  # read afresh at every call: not a text, so the library's
    assert full.get_motor_model() == "MT-1"
    full._lib.MOTOR_MODEL = "bindings"
    assert full.get_motor_model() == "bindings"
    del full._lib.MOTOR_MODEL
    del full._lib._dll
    assert full.get_motor_model() == "unknown"
    minimal._lib._dll = object()  # no library handle at all: the error is not swallowed
    with pytest.raises(AttributeError):
        minimal.get_motor_model()


@needs_cc
def test_text_methods_reach_each_other_through_the_instance(full_twin, make):
    class Sub(ActuatorWrapper):
        def get_submodule_commits(self):
            return "sub"

        def _decode_c_string_bytes(self, raw_value):
            return "decoded:" + bytes(raw_value).split(b"\0")[0].decode()

    w = make(*full_twin, cls=Sub)
    assert w.get_dtwin_version() == "sub"
    assert w.get_motor_model() == "decoded:MT-1"


@needs_cc
def test_text_argument_and_value_types(full_twin, make):
    w = make(*full_twin)
    with pytest.raises(TypeError):
        w._decode_optional_c_string(b"MOTOR_MODEL")
    with pytest.raises(TypeError):
        w._decode_optional_c_string(type("Name", (str,), {})("MOTOR_MODEL"))
    w._lib.MOTOR_MODEL = type("Text", (str,), {})("abc")
    with pytest.raises(TypeError):
        w.get_motor_model()
    assert w._decode_optional_c_string("NO_SUCH_SYMBOL") == "unknown"


@needs_cc
def test_library_text_window(tmp_path, make):
    long = "const char MOTOR_MODEL[1100] = \"" + "a" * 1100 + "\";\n"
    split = "const char SUBMODULE_COMMITS[] = \"" + "b" * 1023 + "\\xc3\\xa9\";\n"
    w = make(*mt.make_twin(tmp_path, motor_model=None, commits=None, extra_c=long + split))
    assert w.get_motor_model() == "a" * 1024
    assert w.get_submodule_commits() == "unknown"  # the window ends inside a character


@needs_cc
def test_text_read_stops_at_its_nul(full_twin):
    # A text that ends right before an unmapped page: nothing past its NUL is read.
    script = textwrap.dedent(
        f"""
        import ctypes, mmap
        from vlx_api._twin_runtime import ActuatorWrapper
        w = ActuatorWrapper({full_twin[0]!r}, {full_twin[1]!r})
        libc = ctypes.CDLL(None)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        page = mmap.PAGESIZE
        base = libc.mmap(None, 2 * page, 3, 0x22, -1, 0)
        assert libc.mprotect(base + page, page, 0) == 0
        ctypes.memmove(base + page - 4, b"abc\\0", 4)
        w._lib.MOTOR_MODEL = (ctypes.c_char * 1024).from_address(base + page - 4)
        print(w.get_motor_model())
        import shutil; shutil.rmtree(w.tmp_dir)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tempfile.gettempdir())
    assert (out.returncode, out.stdout) == (0, "abc\n"), out.stderr


# ---------------------------------------------------------------------------
# Native stepping


@needs_cc
@pytest.mark.parametrize("variant", ["full", "minimal", "float"])
def test_native_and_ctypes_paths_agree_bit_for_bit(request, make, variant):
    twin = request.getfixturevalue(f"{variant}_twin")
    native, plain = make(*twin), make(*twin)
    seen = force_ctypes_path(plain)
    assert mt.model_state(native) == mt.model_state(plain)
    with foreign_calls() as native_calls:
        drive(native)
    with foreign_calls() as plain_calls:
        drive(plain)
    assert len(seen) == 20002 + 702 + 1  # every step of the plain copy went through ctypes
    # The native copy made only its single calls through ctypes: DT_initialize,
    # the two final warm-up steps and set_home_position.
    assert len(native_calls) == 4 and len(plain_calls) == len(seen) + 1
    assert mt.model_state(native) == mt.model_state(plain)
    assert mt.counters(native) == mt.counters(plain)


class _OwnApply(ActuatorWrapper):
    def _apply_optional_inports(self):
        self.applied = getattr(self, "applied", 0) + 1
        super()._apply_optional_inports()


def _shadow_apply(w, other):
    w._apply_optional_inports = lambda: setattr(w, "applied", getattr(w, "applied", 0) + 1)
    return lambda: w.applied == 5


def _errcheck(w, other):
    seen = force_ctypes_path(w)
    return lambda: len(seen) == 5


def _fresh_function(w, other):
    old = w._lib.DT_step
    fresh = type(old)(("DT_step", w._lib._dll))
    fresh.argtypes, fresh.restype = old.argtypes, old.restype
    w._lib.DT_step = fresh
    return lambda: True


def _other_view(w, other):
    w.inp = other.inp
    return lambda: other.inp.Reference == 0.25


def _int_cache(w, other):
    if not hasattr(type(w.inp), "ref_ff_torque"):
        return None  # the cached value is never written: nothing differs
    w._reference_feedforward_torque = 2
    return lambda: w.inp.ref_ff_torque == 2.0


def _view_attribute(w, other):
    # An attribute on the view itself makes hasattr true for a missing field.
    name = "ref_ff_torque"
    if hasattr(type(w.inp), name):
        return None
    setattr(w.inp, name, 9.0)
    w._reference_feedforward_torque = 4.0
    return lambda: w.inp.__dict__[name] == 4.0


@needs_cc
@pytest.mark.parametrize(
    "mutate", [_shadow_apply, _errcheck, _fresh_function, _other_view, _int_cache, _view_attribute],
)
def test_ctypes_path_whenever_native_would_differ(twin, make, mutate):
    w, other = make(*twin), make(*twin)
    w.initialize()
    with foreign_calls() as calls:
        w.step(0.1)
    assert len(calls) == 0
    check = mutate(w, other)
    if check is None:
        pytest.skip("not applicable to this variant")
    with foreign_calls() as calls:
        for _ in range(5):
            w.step(0.25, 1.0)
    assert len(calls) == 5 and check()


@needs_cc
def test_ctypes_path_for_an_overriding_subclass(full_twin, make):
    w = make(*full_twin, cls=_OwnApply)
    w.initialize()
    with foreign_calls() as calls:
        for _ in range(5):
            w.step(0.25, 1.0)
    assert len(calls) == 5 and w.applied == 6  # once in initialize, once per step


@needs_cc
def test_ctypes_path_after_a_class_change(tmp_path, make):
    # A property put on the input structure class after construction.
    w = make(*mt.make_twin(tmp_path))
    w.initialize()
    seen = []
    type(w.inp).Load = property(lambda s: 0.0, lambda s, v: seen.append(v))
    with foreign_calls() as calls:
        for _ in range(3):
            w.step(0.25, 1.0)
    assert len(calls) == 3 and seen == [1.0] * 3


@needs_cc
def test_native_path_again_once_the_difference_is_gone(full_twin, make):
    w = make(*full_twin)
    w.initialize()
    w._apply_optional_inports = lambda: None
    w._lib.DT_step.argtypes = [ctypes.c_void_p]  # still one plain pointer argument
    with foreign_calls() as calls:
        w.step(0.1)
    assert len(calls) == 1
    del w._apply_optional_inports
    with foreign_calls() as calls:
        w.step(0.1)
        w.step(0.2)
    assert len(calls) == 0 and w.inp.Reference == 0.2


@needs_cc
@pytest.mark.parametrize("path", ["native", "ctypes"])
def test_ctrl_c_ends_a_long_warm_up(full_twin, make, path, default_sigint):
    w = make(*full_twin)
    if path == "ctypes":
        force_ctypes_path(w)
    mt.set_counter(w, "mt_sigint_at", 10)  # the model raises SIGINT at its tenth step
    with pytest.raises(KeyboardInterrupt):
        w.initialize()
    assert mt.counters(w)["mt_step_calls"] < 20000 and w._initialized is False


@needs_cc
@pytest.mark.parametrize("path", ["native", "ctypes"])
def test_interpreter_exit_with_a_daemon_thread_in_the_warm_up(tmp_path, path):
    lib, bindings = mt.make_twin(tmp_path, extra_py="def get_sim_time_step_s():\n    return 1e-10\n")
    plain = path == "ctypes"
    script = textwrap.dedent(
        f"""
        import shutil, threading, time
        from vlx_api._twin_runtime import ActuatorWrapper
        w = ActuatorWrapper({lib!r}, {bindings!r})
        if {plain}:
            w._lib.DT_step.errcheck = lambda result, func, args: result
        started = threading.Event()
        def run():
            started.set()
            w.initialize()  # ten thousand million steps: still running at exit
        threading.Thread(target=run, daemon=True).start()
        started.wait(10)
        time.sleep(0.2)
        shutil.rmtree(w.tmp_dir)
        print("exiting")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tempfile.gettempdir())
    assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
