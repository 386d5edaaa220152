"""VelmorActuatorVirtual end to end on the reference digital twin (both variants)."""

import math
import os
import shutil
from pathlib import Path

import pytest
from support import reference_twin

from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

NOT_CONFIGURED = "Actuator not configured. Call set_actuator(...) first."
NOT_CONNECTED = "Actuator not connected. Call connect() first."
OTHER = {reference_twin.FULL: reference_twin.MINIMAL, reference_twin.MINIMAL: reference_twin.FULL}


@pytest.fixture(params=[reference_twin.FULL, reference_twin.MINIMAL])
def model(request):
    reference_twin.require(request.param)
    return request.param


@pytest.fixture
def catalogue_file():
    return Path(os.environ[reference_twin.ROOT_VARIABLE]) / "data" / "assets" / "actuators" / "actuators_library.yaml"


@pytest.fixture
def actuator():
    """An actuator at 0x10 whose wrappers' library copies are removed after the test."""
    act = VelmorActuatorVirtual(address=0x10)
    wrappers = []
    select_from_paths = act.set_actuator_from_paths  # every selection goes through it

    def keep(*args, **kwargs):
        wrappers.append(select_from_paths(*args, **kwargs))
        return wrappers[-1]

    act.set_actuator_from_paths = keep
    yield act
    for made in wrappers:
        if getattr(made, "_initialized", False):
            made.terminate()
        shutil.rmtree(made.tmp_dir, ignore_errors=True)


def _step_until_settled(act, target, ticks=4000):
    if not hasattr(act, "step"):
        pytest.skip("stepping is not part of this build")
    act.step(steps=ticks)
    return act._read_path("meas.pos")


def test_position_step_through_the_catalogue(actuator, model, catalogue_file):
    wrapper = actuator.set_actuator(model, catalogue_file)
    assert actuator.actuator is wrapper and actuator.model == model
    assert actuator.get_sim_time_step_s() == 5e-05
    assert actuator.connect() is True and not wrapper._initialized
    actuator.change_position_setpoint(1.0)
    actuator.start()
    assert wrapper._initialized and wrapper.inp.ControlType == 7 and wrapper.inp.Enable
    assert _step_until_settled(actuator, 1.0) == pytest.approx(1.0, abs=0.02)

    # Disconnect terminates the model but keeps it selected; connecting again re-initialises it.
    actuator.disconnect()
    assert not actuator.connected and actuator.actuator is wrapper and not wrapper._initialized
    with pytest.raises(RuntimeError) as raised:
        actuator.start()
    assert str(raised.value) == NOT_CONNECTED
    actuator.connect()
    actuator.change_position_setpoint(-0.5)
    actuator.start()
    assert wrapper._initialized
    assert _step_until_settled(actuator, -0.5) == pytest.approx(-0.5, abs=0.02)
    actuator.disconnect()
    actuator.disconnect()  # nothing left to end


def test_reselection_and_selection_by_paths(actuator, model):
    first = actuator.set_actuator(model)  # found among the artifacts
    assert actuator.model == model
    actuator.connect()
    actuator.start()
    other = OTHER[model]
    second = actuator.set_actuator(other)
    assert actuator.model == other and actuator.actuator is second and actuator.connected
    assert first._initialized and not second._initialized  # the previous wrapper is not terminated
    first.terminate()
    actuator.start()
    assert second._initialized and second.inp.Enable

    library, bindings = reference_twin.require(model)
    third = actuator.set_actuator_from_paths(Path(library), Path(bindings))
    assert actuator.actuator is third and actuator.model == other  # the recorded name stays
    assert actuator.version == third.get_dtwin_version()


def test_gains_and_paths_reach_the_model_before_it_runs(actuator, model):
    wrapper = actuator.set_actuator(model)
    speed_ki = wrapper.pid.spd_Ki
    actuator.change_speed_setpoint(2.0, spd_Kp=9.0, FF_gain=0.5)
    assert (wrapper.pid.spd_Kp, wrapper.pid.spd_Ki) == (9.0, speed_ki)
    assert actuator._get_feedforward_gain() == 0.5  # the model's field, or the wrapper's cache without one
    actuator.change_impedance_setpoint(0.0, K_stiff=50.0, J_imp=0.01, ref_impedance_spd=1.0)
    gains = wrapper.get_impedance_gains()
    assert gains["k_stiff"] == 50.0
    assert gains["j_imp"] == 0.01 if model == reference_twin.FULL else math.isnan(gains["j_imp"])
    actuator._write_path("lim.lim_T", 2)
    assert actuator._read_path("lim.lim_T") == 2.0
    actuator.connect()
    actuator.start()  # initialisation keeps what was written before it
    assert actuator._read_path("lim.lim_T") == 2.0 and wrapper.inp.ControlType == 8
    actuator.change_mode(actuator.Mode.TORQUE)
    assert wrapper.inp.ControlType == 5


def test_errors(actuator, catalogue_file):
    with pytest.raises(ValueError) as raised:
        actuator.connect()
    assert str(raised.value) == NOT_CONFIGURED
    with pytest.raises(KeyError) as raised:
        actuator.set_actuator("VLXTWIN_UNKNOWN", catalogue_file)
    assert raised.value.args[0] == "Actuator 'VLXTWIN_UNKNOWN' not found. Available: VLXTWIN_30, VLXTWIN_30LITE"
    with pytest.raises(FileNotFoundError, match="^No DTwin artifacts found for "):
        actuator.set_actuator("VLXTWIN_UNKNOWN")
    assert (actuator.actuator, actuator.model) == (None, "virtual")
    reference_twin.require(reference_twin.FULL)
    actuator.set_actuator(reference_twin.FULL)
    with pytest.raises(RuntimeError) as raised:
        actuator.set_home_position()
    assert str(raised.value) == NOT_CONNECTED
