"""VelmorActuatorVirtual: control mode, setpoints, load, gains and feed-forward references."""

import enum
import inspect
import logging
import math

import pytest
from support.fake_wrapper import FakeWrapper, call, fake, virtual  # noqa: F401

from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

NOT_CONFIGURED = "Actuator not configured. Call set_actuator(...) first."
SHARED_GAINS = "Virtual actuator exposes shared current gains; q-axis gains cannot differ from d-axis gains."
Mode = VelmorActuatorVirtual.Mode


# ---- signatures ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, names",
    [
        ("change_torque_setpoint", ["setpoint", "id_Kp", "id_Ki", "iq_Kp", "iq_Ki"]),
        ("change_speed_setpoint", ["setpoint", "FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"]),
        ("change_position_setpoint", ["setpoint", "FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque"]),
        (
            "change_impedance_setpoint",
            ["setpoint", "FF_gain", "K_stiff", "K_damp", "J_imp", "ref_ff_torque", "ref_impedance_spd",
             "ref_impedance_acel"],
        ),  # fmt: skip
    ],
)
def test_optional_arguments_default_to_the_module_nan(method, names):
    parameters = list(inspect.signature(getattr(VelmorActuatorVirtual, method)).parameters.values())[1:]
    assert [p.name for p in parameters] == names
    assert parameters[0].default is inspect.Parameter.empty
    assert all(p.default is math.nan for p in parameters[1:])


# ---- mode, setpoint and load ---------------------------------------------------------------


def test_change_mode_reaches_only_an_initialised_model(virtual, fake):
    virtual.change_mode(Mode.SPEED)
    assert (virtual.get_mode(), virtual._current_mode, fake.calls) == (Mode.SPEED, Mode.SPEED, [])
    virtual.connect()
    virtual.start()
    assert fake.calls[1] == call("initialize", 6)
    fake.calls.clear()
    virtual.change_mode(Mode.SPEED)  # unchanged, still written
    virtual.change_mode(Mode.IMPEDANCE)
    assert fake.calls == [call("set_control_type", 6), call("set_control_type", 8)]


class OtherMode(enum.Enum):
    SPEED = 6


@pytest.mark.parametrize("initialised", [False, True], ids=["new", "initialised"])
@pytest.mark.parametrize("bad", [5, "SPEED", None, OtherMode.SPEED, VelmorActuatorVirtual.TorquePerformance.SOFT])
def test_change_mode_refuses_what_is_no_mode_before_anything(virtual, fake, initialised, bad):
    # As the hardware actuator refuses it: a program meets the same TypeError on both.
    if initialised:
        virtual.connect()
        virtual.start()
    virtual.change_mode(Mode.SPEED)
    fake.calls.clear()
    with pytest.raises(TypeError) as raised:
        virtual.change_mode(bad)
    assert str(raised.value) == f"mode must be Mode, not {type(bad).__name__}"
    assert (virtual.get_mode(), virtual._current_mode, fake.calls) == (Mode.SPEED, Mode.SPEED, [])
    # The setpoint methods and the parameter store still switch modes, and the actuator still runs.
    virtual.change_torque_setpoint(0.5)
    virtual.set_parameters({virtual.VLX_Parameters.MODE: 8.0})
    assert virtual.get_mode() is Mode.IMPEDANCE and virtual._setpoint == 0.5
    virtual.connect()
    virtual.step(steps=1)
    assert virtual.get_parameters_all()[virtual.VLX_Parameters.MODE] == 8.0


def test_change_mode_refuses_through_the_mode_the_instance_names(virtual):
    # `Mode` is looked up through the instance, as on the hardware actuator.
    virtual.Mode = OtherMode
    virtual.change_mode(OtherMode.SPEED)
    assert virtual.get_mode() is OtherMode.SPEED
    with pytest.raises(TypeError, match="^mode must be Mode, not Mode$"):
        virtual.change_mode(Mode.SPEED)


def test_setpoint_and_load_are_stored_as_floats(virtual, fake):
    virtual.change_setpoint(3)
    virtual.change_load(True)
    assert (virtual._setpoint, virtual._load_value) == (3.0, 1.0) and type(virtual._setpoint) is float
    virtual.change_setpoint(math.nan)
    assert virtual._setpoint is math.nan and virtual.get_mode() is Mode.POSITION
    assert fake.calls == []


@pytest.mark.parametrize(
    "command, error",
    [
        (lambda a: a.change_setpoint("1.0"), "setpoint must be float, not str"),
        (lambda a: a.change_load(None), "load must be float, not NoneType"),
        (lambda a: a.change_torque_setpoint(1.0, None), "id_Kp must be float, not NoneType"),
        (lambda a: a.change_impedance_setpoint(1.0, ref_impedance_acel="x"),
         "ref_impedance_acel must be float, not str"),
    ],
)
def test_non_numbers_are_refused_before_any_change(virtual, fake, command, error):
    with pytest.raises(TypeError) as raised:
        command(virtual)
    assert str(raised.value) == error
    assert (virtual._setpoint, virtual._load_value, virtual.get_mode(), fake.calls) == (0.0, 0.0, Mode.POSITION, [])


def test_setpoints_without_a_model():
    act = VelmorActuatorVirtual()
    act.change_position_setpoint(0.1)  # already in position mode: no mode change
    assert act._current_mode is None
    act.change_torque_setpoint(2.0)
    assert (act.get_mode(), act._setpoint) == (Mode.TORQUE, 2.0)
    act.change_speed_setpoint(1.0, FF_gain=0.5)  # the feed-forward gain needs no model
    assert act._get_feedforward_gain() == 0.5
    with pytest.raises(ValueError) as raised:
        act.change_impedance_setpoint(0.25, K_damp=1.0)
    assert str(raised.value) == NOT_CONFIGURED
    assert (act.get_mode(), act._setpoint) == (Mode.IMPEDANCE, 0.25)  # done before the failure stays done


def test_feedforward_gain_without_a_model_is_the_module_nan():
    act = VelmorActuatorVirtual()
    assert act._get_feedforward_gain() is math.nan


# ---- gains and references: the exact wrapper calls ------------------------------------------------


@pytest.mark.parametrize(
    "command, expected",
    [
        (lambda a: a.change_torque_setpoint(0.0, id_Kp=12.0),
         [call("get_current_gains"), call("set_current_gains", 12.0, 600.0)]),
        (lambda a: a.change_torque_setpoint(0.0, id_Ki=90),
         [call("get_current_gains"), call("set_current_gains", 0.4, 90.0)]),
        (lambda a: a.change_torque_setpoint(0.0, iq_Kp=15.0, iq_Ki=1.0), []),
        (lambda a: a.change_speed_setpoint(1.0, spd_Kp=2.0),
         [call("get_speed_gains"), call("set_speed_gains", 2.0, 150.0)]),
        (lambda a: a.change_speed_setpoint(1.0, 0.5, 7.0, 2.0, 0.3),
         [call("set_feedforward_gain", 0.5), call("get_speed_gains"), call("set_speed_gains", 2.0, 7.0),
          call("set_torque_feedforward", 0.3)]),
        (lambda a: a.change_position_setpoint(1.0, pos_Kp=40, ref_ff_torque=0.2, FF_gain=0.9),
         [call("set_feedforward_gain", 0.9), call("set_torque_feedforward", 0.2), call("set_position_kp", 40.0)]),
        (lambda a: a.change_impedance_setpoint(0.0, K_stiff=50.0),
         [call("get_impedance_gains"), call("set_impedance_gains", 50.0, 1.0, 0.0)]),
        (lambda a: a.change_impedance_setpoint(0.0, K_stiff=50.0, ref_ff_torque=0.3),
         [call("get_impedance_gains"), call("set_impedance_gains", 50.0, 1.0, 0.0),
          call("set_torque_feedforward", 0.3)]),
        (lambda a: a.change_impedance_setpoint(0.0, ref_impedance_spd=1.0),
         [call("set_impedance_references", 1.0, None)]),
        (lambda a: a.change_impedance_setpoint(0.0, 0.8, 5.0, 0.5, 0.01, 0.2, -1.0, 3.0),
         [call("set_feedforward_gain", 0.8), call("get_impedance_gains"), call("set_impedance_gains", 5.0, 0.5, 0.0),
          call("set_impedance_inertia", 0.01), call("set_torque_feedforward", 0.2),
          call("set_impedance_references", -1.0, 3.0)]),
        (lambda a: a.change_impedance_setpoint(0.0, K_damp=math.inf),
         [call("get_impedance_gains"), call("set_impedance_gains", 20.0, math.inf, 0.0)]),
    ],
)  # fmt: skip
def test_options_make_exactly_these_wrapper_calls(virtual, fake, command, expected):
    command(virtual)
    assert fake.calls == expected


def test_speed_gains_by_position_take_the_integral_gain_first(virtual, fake):
    virtual.change_speed_setpoint(1.0, math.nan, 3.0, 4.0)
    assert (fake.pid.spd_Kp, fake.pid.spd_Ki) == (4.0, 3.0)


def test_impedance_feedforward_torque_survives_a_stiffness_change(virtual, fake):
    fake.imp.T_FF = 0.7
    virtual.change_impedance_setpoint(0.0, K_stiff=50.0)
    assert (fake.imp.K_stiff, fake.imp.K_damp, fake.imp.T_FF) == (50.0, 1.0, 0.7)
    virtual.change_impedance_setpoint(0.0, K_stiff=60.0, ref_ff_torque=0.3)
    assert fake.imp.T_FF == 0.3


def test_missing_optional_abilities_are_skipped():
    wrapper = FakeWrapper(without=("set_impedance_inertia", "set_impedance_references", "set_feedforward_gain",
                                   "get_feedforward_gain"))  # fmt: skip
    act = VelmorActuatorVirtual(wrapper)
    act.change_impedance_setpoint(0.0, FF_gain=0.6, J_imp=0.01, ref_impedance_spd=1.0, ref_impedance_acel=2.0)
    assert wrapper.calls == []
    assert act._get_feedforward_gain() == 0.6  # the tracked value
    assert act._tracked_numeric_values[act.VLX_Parameters.FF_GAIN] == 0.6


def test_feedforward_gain_prefers_the_wrapper(virtual, fake):
    virtual._set_feedforward_gain(2)
    assert fake.calls == [call("set_feedforward_gain", 2.0)]
    fake.pid.FF_gain = 3
    assert virtual._get_feedforward_gain() == 3.0 and type(virtual._get_feedforward_gain()) is float
    assert virtual._tracked_numeric_values[virtual.VLX_Parameters.FF_GAIN] == 2.0


def test_mode_switch_only_when_it_differs(virtual):
    seen = []
    virtual.change_mode = lambda mode: seen.append(mode)  # reached through the instance
    virtual.change_position_setpoint(0.1)
    virtual.change_torque_setpoint(0.2)
    virtual.change_torque_setpoint(0.3)  # _mode was not changed by the replacement
    assert seen == [Mode.TORQUE, Mode.TORQUE]


# ---- shared current gains ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "gains, warned, written",
    [
        ({"id_Kp": 12.0, "iq_Kp": 15.0}, True, (12.0, 600.0)),
        ({"id_Kp": 12.0, "iq_Kp": 12.0}, False, (12.0, 600.0)),
        ({"iq_Kp": 15.0}, False, (0.4, 600.0)),
        ({"id_Ki": 1.0, "iq_Ki": 2.0}, True, (0.4, 1.0)),
        ({"id_Kp": 1.0, "id_Ki": 2.0, "iq_Kp": 3.0, "iq_Ki": 4.0}, True, (1.0, 2.0)),
    ],
)
def test_q_axis_gains_are_never_written_and_only_warned_about(virtual, fake, caplog, gains, warned, written):
    with caplog.at_level(logging.WARNING):
        virtual.change_torque_setpoint(0.0, **gains)
    assert [r.getMessage() for r in caplog.records] == ([SHARED_GAINS] if warned else [])
    assert (fake.pid.id_Kp, fake.pid.id_Ki) == written


# ---- failures ------------------------------------------------------------------------------------


def test_wrapper_failure_stops_the_remaining_options(virtual, fake):
    fake.fail["set_speed_gains"] = RuntimeError("library error")
    with pytest.raises(RuntimeError, match="library error"):
        virtual.change_position_setpoint(0.5, FF_gain=0.4, spd_Kp=1.0, pos_Kp=9.0)
    assert fake.names() == ["set_feedforward_gain", "get_speed_gains", "set_speed_gains"]
    assert virtual._setpoint == 0.5 and fake.pid.pos_Kp == 30.0


def test_nan_test_goes_through_the_instance(fake):
    class NothingGiven(VelmorActuatorVirtual):
        @staticmethod
        def _is_nan(value):
            return True

    NothingGiven(fake).change_impedance_setpoint(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0)
    assert fake.calls == []
