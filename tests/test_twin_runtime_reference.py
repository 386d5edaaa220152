"""ActuatorWrapper on the reference digital twin (both variants)."""

import ctypes
import math
import shutil

import pytest
from support import reference_twin
from support.stepping import drive, force_ctypes_path, foreign_calls

from vlx_api._twin_runtime import ActuatorWrapper


@pytest.fixture(params=[reference_twin.FULL, reference_twin.MINIMAL])
def variant(request):
    return request.param, reference_twin.require(request.param)


@pytest.fixture
def make():
    made = []

    def build(paths):
        w = ActuatorWrapper(*paths)
        made.append(w)
        return w

    yield build
    for w in made:
        shutil.rmtree(w.tmp_dir, ignore_errors=True)


def test_construction_and_optional_parts(variant, make):
    model, paths = variant
    w = make(paths)
    full = model == reference_twin.FULL
    assert [p.name for p in w.tmp_dir.iterdir()] == [paths[0].rsplit("/", 1)[1]]
    assert w._lib.DT_step is w._lib._dll.DT_step  # bound to the private copy
    assert w.get_sim_time_step_s() == 5e-05
    if full:
        assert isinstance(w.filter, w._lib.Filter_type)
        assert ctypes.addressof(w.filter) == ctypes.addressof(w._lib.Filter_type.in_dll(w._lib._dll, "Filter"))
        assert w.get_motor_model() == model
        assert w.get_dtwin_version() == w.get_submodule_commits()
        assert w.get_submodule_commits().startswith("vlx_twin ") and model in w.get_submodule_commits()
    else:
        assert w.filter is None
        assert (w.get_motor_model(), w.get_dtwin_version()) == ("unknown", "unknown")


def test_lifecycle(variant, make):
    _, paths = variant
    w = make(paths)
    w.initialize()
    i = w.inp
    assert (i.ControlType, i.Enable, i.ResetPos, i.Reference, i.Load) == (7, False, True, 0.0, 0.0)
    w.set_home_position()
    assert w.inp.ResetPos is False and w.meas.pos == 0.0
    w.set_enable(True)
    for _ in range(6000):  # 0.3 s towards 0.5 rad
        w.step(0.5)
    assert 0.2 < w.meas.pos < 0.7 and w.info.enable == 1.0
    w.terminate()
    assert not w.tmp_dir.exists()
    w.initialize(mode=5)
    assert w.inp.ControlType == 5
    w.terminate()


def test_accessors(variant, make):
    model, paths = variant
    w = make(paths)
    full = model == reference_twin.FULL
    w.set_position_kp(12.0)
    w.set_speed_gains(6, 100)
    w.set_current_gains(0.5, 500.0)
    assert (w.get_position_kp(), w.get_speed_gains(), w.get_current_gains()) == (12.0, (6.0, 100.0), (0.5, 500.0))
    assert w.get_feedforward_gain() == (1.0 if full else 0.0)
    w.set_feedforward_gain(0.5)
    assert w.get_feedforward_gain() == 0.5
    w.set_impedance_gains(30.0, 2.0, 1.0)
    w.set_impedance_inertia(0.01)
    gains = w.get_impedance_gains()
    assert (gains["k_stiff"], gains["k_damp"], gains["t_ff"]) == (30.0, 2.0, 1.0)
    assert gains["j_imp"] == 0.01 if full else math.isnan(gains["j_imp"])
    w.set_torque_feedforward(0.25)
    w.set_impedance_references(1.0, 2.0)
    if full:
        assert (w.inp.ref_ff_torque, w.inp.ref_impedance_spd, w.inp.ref_impedance_acel) == (0.25, 1.0, 2.0)
    w.set_filter_cutoffs(100.0, 1000.0)
    cut = w.get_filter_cutoffs()
    if full:
        assert cut == {"speed_cutoff": 100.0, "current_cutoff": 1000.0}
    else:
        assert all(math.isnan(v) for v in cut.values())
    w.set_control_type(8)
    w.set_enable(1)
    assert (w.inp.ControlType, w.inp.Enable) == (8, True)
    w.set_address(16)
    assert w.address == 16


def test_private_copies_are_isolated(variant, make):
    _, paths = variant
    a, b = make(paths), make(paths)
    for w in (a, b):
        w.initialize()
        w.set_enable(True)
    for _ in range(2000):
        a.step(1.0)
    assert a.meas.pos > 0.01 and b.meas.pos == 0.0 and a.pid.pos_Kp == b.pid.pos_Kp


def test_native_and_ctypes_paths_agree_bit_for_bit(variant, make):
    _, paths = variant
    native, plain = make(paths), make(paths)
    seen = force_ctypes_path(plain)
    with foreign_calls() as native_calls:
        drive(native)
    drive(plain)
    assert len(native_calls) == 4  # the native path ran every step of the warm-up and of `step`
    assert len(seen) == 20002 + 702 + 1
    for view in ("imp", "pid", "debug", "info", "inp", "lim", "meas", "motor"):
        assert bytes(getattr(native, view)) == bytes(getattr(plain, view)), view
    for block in ("blockIO", "dwork", "prevZCSigState"):
        assert bytes(getattr(native.model, block).contents) == bytes(getattr(plain.model, block).contents), block
