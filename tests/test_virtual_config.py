"""VelmorActuatorVirtual: parameters and configuration commands."""

import inspect
import logging
import math
from collections import OrderedDict

import pytest
from support import reference_twin
from support.fake_wrapper import FakeWrapper, fake, virtual  # noqa: F401  (fixtures)

import vlx_api.velmor_actuator_virtual as virtual_module
from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

P = VelmorActuatorVirtual.VLX_Parameters
NOT_CONFIGURED = "Actuator not configured. Call set_actuator(...) first."

# Parameters held by a twin field, with their structure view and field.
TWIN_FIELDS = [
    (P.K_DAMPING, "imp", "K_damp"),
    (P.K_STIFFNESS, "imp", "K_stiff"),
    (P.TORQUE_FF, "imp", "T_FF"),
    (P.LIM_TORQUE, "lim", "lim_T"),
    (P.LIM_POSITION_MAX, "lim", "lim_pos_max"),
    (P.LIM_POSITION_MIN, "lim", "lim_pos_min"),
    (P.LIM_SPEED_MAX, "lim", "lim_spd_max"),
    (P.LIM_SPEED_MIN, "lim", "lim_spd_min"),
    (P.PROFILE_POSITION_MAX, "lim", "prof_pos_max"),
    (P.PROFILE_POSITION_MIN, "lim", "prof_pos_min"),
    (P.PROFILE_SPEED_MAX, "lim", "prof_spd_max"),
    (P.PROFILE_SPEED_MIN, "lim", "prof_spd_min"),
    (P.KP_SPEED, "pid", "spd_Kp"),
    (P.KI_SPEED, "pid", "spd_Ki"),
    (P.KP_POSITION, "pid", "pos_Kp"),
]

# Parameters kept only in the local store.
STORE_ONLY = [
    P.PROFILE_SPEED_MAX_RAD_S,
    P.PROFILE_TORQUE_MAX_NM,
    P.INVERT_FLAG,
    P.FIRMWARE_VERSION,
    P.SERIAL_NUMBER,
    P.DEVICE_MODEL,
    P.CONTROL_VERSION,
]


@pytest.fixture(params=[reference_twin.FULL, reference_twin.MINIMAL])
def twin(request):
    """A virtual actuator on one reference twin variant (not connected)."""
    actuator = VelmorActuatorVirtual(address=0x10)
    actuator.set_actuator_from_paths(*reference_twin.require(request.param))
    actuator.variant = request.param
    yield actuator
    wrapper = actuator.actuator
    if getattr(wrapper, "_initialized", False):
        wrapper.terminate()


def _same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


# ---- the class table ----------------------------------------------------------------


def test_parameter_paths_table_in_order():
    assert list(VelmorActuatorVirtual._PARAMETER_PATHS.items()) == [
        (member, f"{view}.{field}") for member, view, field in TWIN_FIELDS
    ]


# ---- round trips on the fake wrapper ----------------------------------------------------


@pytest.mark.parametrize("member, view, field", TWIN_FIELDS, ids=lambda v: getattr(v, "name", v))
def test_twin_field_round_trip(virtual, fake, member, view, field):
    virtual.set_parameters({member: 3})
    assert getattr(getattr(fake, view), field) == 3.0
    assert type(getattr(getattr(fake, view), field)) is float
    setattr(getattr(fake, view), field, -1.5)  # the twin's own value is read, nothing cached
    assert virtual.get_parameters([member]) == {member: -1.5}


def _state(attribute):
    return lambda actuator, wrapper: getattr(actuator, attribute)


# member, value written, value read back, (what to look at, expected)
RULES = [
    (P.MODE, 5.0, 5.0, _state("_mode"), VelmorActuatorVirtual.Mode.TORQUE),
    (P.MODE, 6.9, 6.0, _state("_mode"), VelmorActuatorVirtual.Mode.SPEED),
    (P.SETPOINT, 0.25, 0.25, _state("_setpoint"), 0.25),
    (P.TORQUE_PERFORMANCE, 3.0, 3.0, _state("_torque_performance"), VelmorActuatorVirtual.TorquePerformance.SOFT),
    (P.SPEED_PERFORMANCE, 4.5, 4.0, _state("_speed_performance"), VelmorActuatorVirtual.SpeedPerformance.CUSTOM),
    (P.FF_GAIN, 0.75, 0.75, lambda a, w: (w.pid.FF_gain, a._tracked_numeric_values[P.FF_GAIN]), (0.75, 0.75)),
    (P.SPEED_CUTOFF, 100, 100.0, lambda a, w: (w.filter.spd_cutoff, a._tracked_numeric_values[P.SPEED_CUTOFF]),
     (100.0, 100.0)),
    (P.CURRENT_CUTOFF, 900.0, 900.0,
     lambda a, w: (w.filter.current_cutoff, a._tracked_numeric_values[P.CURRENT_CUTOFF]), (900.0, 900.0)),
    (P.VLX_ADDRESS, 32.9, 32.0, lambda a, w: (a.address, w.address), (32, 32)),
    (P.CAN_HIGH_SPEED, 5.0, 1.0, _state("_can_high_speed"), True),
    (P.CAN_HIGH_SPEED, math.nan, 1.0, _state("_can_high_speed"), True),
    (P.CAN_HIGH_SPEED, 0.0, 0.0, _state("_can_high_speed"), False),
] + [(member, 2.5, 2.5, lambda a, w, m=member: a._tracked_numeric_values[m], 2.5) for member in STORE_ONLY]


@pytest.mark.parametrize("member, written, read_back, look, expected", RULES, ids=lambda v: getattr(v, "name", None))
def test_rule_and_store_round_trip(virtual, fake, member, written, read_back, look, expected):
    virtual.set_parameters({member: written})
    assert look(virtual, fake) == expected
    assert virtual.get_parameters([member]) == {member: read_back}


def test_every_member_has_a_round_trip():
    covered = {m for m, _, _ in TWIN_FIELDS} | {row[0] for row in RULES}
    assert covered == set(P)


def test_mode_write_goes_through_change_mode(virtual, fake):
    fake.initialize(7)
    fake.calls.clear()
    virtual.set_parameters({P.MODE: 8.0})
    assert fake.calls == [("set_control_type", (8,), {})]
    assert virtual._current_mode is VelmorActuatorVirtual.Mode.IMPEDANCE


def test_defaults_without_a_model():
    actuator = VelmorActuatorVirtual()
    requested = [P.MODE, P.SETPOINT, P.TORQUE_PERFORMANCE, P.FF_GAIN, P.SPEED_CUTOFF, P.INVERT_FLAG,
                 P.CAN_HIGH_SPEED, P.SERIAL_NUMBER, P.VLX_ADDRESS]
    values = actuator.get_parameters(requested)
    assert list(values) == requested
    expected = [7.0, 0.0, 2.0, math.nan, math.nan, 0.0, 0.0, math.nan, math.nan]
    assert all(_same(values[m], e) for m, e in zip(requested, expected))
    assert all(type(v) is float for v in values.values())


def test_values_are_handed_out_as_stored_and_nan_is_the_modules(virtual, monkeypatch):
    value = 123456.789
    virtual.set_parameters({P.FIRMWARE_VERSION: value})
    assert virtual.get_parameters([P.FIRMWARE_VERSION])[P.FIRMWARE_VERSION] is value
    marker = float("nan")
    monkeypatch.setattr(virtual_module, "nan", marker)
    assert virtual._get_parameter_value("never written") is marker
    no_address = VelmorActuatorVirtual()
    assert no_address.get_parameters([P.VLX_ADDRESS])[P.VLX_ADDRESS] is marker


@pytest.mark.parametrize("member", [P.SPEED_CUTOFF, P.CURRENT_CUTOFF, P.FF_GAIN, P.INVERT_FLAG])
@pytest.mark.parametrize("value", [0.25, math.nan], ids=["number", "module-nan"])
def test_store_written_through_a_rule_hands_back_the_written_object(member, value):
    actuator = VelmorActuatorVirtual()  # no twin: every read answers from the local store
    actuator.set_parameters({member: value})
    assert actuator._tracked_numeric_values[member] is value
    assert actuator.get_parameters([member])[member] is value


def test_keys_other_than_members(virtual):
    ff_gain = virtual.get_parameters([P.FF_GAIN])
    virtual.set_parameters({69: 1})
    assert virtual._tracked_numeric_values[69] == 1.0
    assert virtual.get_parameters([69, "FF_GAIN"]) == {69: 1.0, "FF_GAIN": pytest.approx(math.nan, nan_ok=True)}
    assert virtual.get_parameters([P.FF_GAIN]) == ff_gain


def test_get_parameters_shapes(virtual):
    assert virtual.get_parameters([]) == {}
    assert virtual.get_parameters([P.MODE, P.MODE], timeout=0) == {P.MODE: 7.0}
    first, second = virtual.get_parameters([P.MODE]), virtual.get_parameters([P.MODE])
    assert first is not second


def test_get_parameters_all_goes_through_the_instance(fake):
    seen = []

    class Spy(VelmorActuatorVirtual):
        def get_parameters(self, parameters, timeout=1.0):
            seen.append(parameters)
            return super().get_parameters(parameters, timeout)

    values = Spy(fake).get_parameters_all()
    assert seen == [list(P)]
    assert list(values) == list(P)
    assert all(type(v) is float for v in values.values())


def test_set_parameters_applies_in_order_and_stops_at_the_first_error(virtual):
    with pytest.raises(ValueError):
        virtual.set_parameters({P.SETPOINT: 1.0, P.MODE: 1.0, P.INVERT_FLAG: 1.0})
    assert virtual._setpoint == 1.0
    assert virtual.get_mode() is VelmorActuatorVirtual.Mode.POSITION
    assert virtual._tracked_numeric_values[P.INVERT_FLAG] == 0.0


# ---- filter cut-offs ------------------------------------------------------------------------


def test_cutoffs_without_a_model_use_the_store():
    actuator = VelmorActuatorVirtual()
    actuator._set_filter_cutoff(speed_cutoff=100)
    assert actuator._get_filter_cutoff("speed_cutoff") == 100.0
    assert math.isnan(actuator._get_filter_cutoff("current_cutoff"))


def test_twin_cutoff_wins_until_the_next_write(virtual, fake):
    virtual._tracked_numeric_values[P.SPEED_CUTOFF] = 1.0
    assert virtual._get_filter_cutoff("speed_cutoff") == 500.0
    virtual._set_filter_cutoff(current_cutoff=700.0)
    assert fake.calls[-1] == ("set_filter_cutoffs", (None, 700.0), {})
    assert virtual._tracked_numeric_values[P.CURRENT_CUTOFF] == 700.0
    assert virtual._get_filter_cutoff("current_cutoff") == 700.0


@pytest.mark.parametrize(
    "without, deleted",
    [(("get_filter_cutoffs", "set_filter_cutoffs"), None), ((), "spd_cutoff")],
    ids=["wrapper-without-filter", "twin-without-field"],
)
def test_cutoff_falls_back_to_the_store(without, deleted):
    wrapper = FakeWrapper(without=without)
    if deleted:
        delattr(wrapper.filter, deleted)
    actuator = VelmorActuatorVirtual(wrapper)
    stored = 42.5
    actuator._tracked_numeric_values[P.SPEED_CUTOFF] = stored
    assert actuator.get_parameters([P.SPEED_CUTOFF])[P.SPEED_CUTOFF] is stored
    actuator.set_parameters({P.SPEED_CUTOFF: 80.0})
    assert actuator._tracked_numeric_values[P.SPEED_CUTOFF] == 80.0


# ---- configuration commands ------------------------------------------------------------------


def test_can_high_speed_and_presets(virtual):
    virtual.set_can_high_speed(None)
    assert virtual._can_high_speed is False
    assert virtual.get_parameters([P.CAN_HIGH_SPEED]) == {P.CAN_HIGH_SPEED: 0.0}
    virtual.set_can_high_speed("yes")
    assert virtual._can_high_speed is True
    assert virtual._tracked_numeric_values[P.CAN_HIGH_SPEED] == 1.0
    preset = object()
    virtual.set_speed_performance(preset)
    assert virtual._speed_performance is preset
    virtual.set_torque_performance("SOFT")
    with pytest.raises(AttributeError):
        virtual.get_parameters([P.TORQUE_PERFORMANCE])


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda a: a.save_config(), "Virtual actuators do not persist configuration."),
        (lambda a: a.blink(), "Blink is a no-op for the virtual actuator."),
        (lambda a: a.blink(timeout=5), "Blink is a no-op for the virtual actuator."),
    ],
)
def test_hardware_only_commands_log_one_info_line(caplog, call, text):
    logger = logging.getLogger("test.virtual.config")
    actuator = VelmorActuatorVirtual(logger=logger)
    with caplog.at_level(logging.DEBUG, logger=logger.name):
        assert call(actuator) is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.INFO, text)]


def test_nothing_steps_or_touches_the_model_lifecycle(virtual, fake):
    virtual.get_parameters_all()
    virtual.set_parameters({P.LIM_TORQUE: 1.0, P.SETPOINT: 1.0, P.FF_GAIN: 1.0})
    virtual.blink()
    virtual.save_config()
    assert not {"step", "initialize", "set_enable", "terminate"} & set(fake.names())


# ---- errors --------------------------------------------------------------------------------------

ERRORS = [
    (lambda a: a.set_parameters(OrderedDict({P.SETPOINT: 1.0})), TypeError, "parameters must be dict, not OrderedDict"),
    (lambda a: a.set_parameters([(P.SETPOINT, 1.0)]), TypeError, "parameters must be dict, not list"),
    (lambda a: a.get_parameters((P.MODE,)), TypeError, "parameters must be list, not tuple"),
    (lambda a: a.get_parameters([P.MODE], timeout="x"), TypeError, "timeout must be float, not str"),
    (lambda a: a.blink(timeout=None), TypeError, "timeout must be float, not NoneType"),
    (lambda a: a.set_parameters({P.SETPOINT: "1"}), TypeError, "value must be float, not str"),
    (lambda a: a._set_parameter_value(P.INVERT_FLAG, None), TypeError, "value must be float, not NoneType"),
    (lambda a: a._set_filter_cutoff("1"), TypeError, "speed_cutoff must be float, not str"),
    (lambda a: a._get_filter_cutoff(1), TypeError, "key must be str, not int"),
    (lambda a: a.set_parameters({P.MODE: 1.0}), ValueError, "1 is not a valid VelmorActuatorBase.Mode"),
    (lambda a: a.set_parameters({P.MODE: math.nan}), ValueError, "cannot convert float NaN to integer"),
    (lambda a: a.set_parameters({P.TORQUE_PERFORMANCE: math.inf}), OverflowError,
     "cannot convert float infinity to integer"),
    (lambda a: a.set_parameters({P.SPEED_PERFORMANCE: 0.0}), ValueError,
     "0 is not a valid VelmorActuatorBase.SpeedPerformance"),
    (lambda a: a.set_parameters({P.VLX_ADDRESS: 15.5}), ValueError,
     "Invalid new address 15. Address must be between 0x10 and 0x3FFE."),
    (lambda a: a.set_parameters({P.VLX_ADDRESS: math.nan}), ValueError, "cannot convert float NaN to integer"),
]


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_refused_writes_change_nothing(virtual, call, error, text):
    before = (virtual._mode, virtual._setpoint, virtual._torque_performance, virtual._speed_performance,
              virtual._address, dict(virtual._tracked_numeric_values))
    with pytest.raises(error) as caught:
        call(virtual)
    assert str(caught.value) == text
    after = (virtual._mode, virtual._setpoint, virtual._torque_performance, virtual._speed_performance,
             virtual._address, dict(virtual._tracked_numeric_values))
    assert repr(after) == repr(before)


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.get_parameters([P.K_DAMPING]),
        lambda a: a.set_parameters({P.KP_POSITION: 1.0}),
        lambda a: a.get_parameters_all(),
    ],
)
def test_twin_fields_need_a_model(call):
    with pytest.raises(ValueError, match=r"^Actuator not configured\. Call set_actuator\(\.\.\.\) first\.$"):
        call(VelmorActuatorVirtual())


def test_missing_twin_field_raises_attribute_error(fake):
    del fake.lim.lim_T
    with pytest.raises(AttributeError):
        VelmorActuatorVirtual(fake).get_parameters([P.LIM_TORQUE])


# ---- the reference twin, both variants ------------------------------------------------------------


@pytest.mark.parametrize("member, view, field", TWIN_FIELDS, ids=lambda v: getattr(v, "name", v))
def test_reference_twin_field_round_trip(twin, member, view, field):
    twin.set_parameters({member: 1.25})
    assert getattr(getattr(twin.actuator, view), field) == 1.25
    assert twin.get_parameters([member]) == {member: 1.25}


def test_reference_twin_rules(twin):
    full = twin.variant == reference_twin.FULL
    # Feed-forward gain: the twin's field, or the runtime's cached gain (0.0) without it.
    assert twin.get_parameters([P.FF_GAIN])[P.FF_GAIN] == (1.0 if full else 0.0)
    twin.set_parameters({P.FF_GAIN: 0.5, P.SPEED_CUTOFF: 250.0, P.MODE: 5.0})
    assert twin.get_parameters([P.FF_GAIN, P.SPEED_CUTOFF, P.MODE]) == {
        P.FF_GAIN: 0.5, P.SPEED_CUTOFF: 250.0, P.MODE: 5.0}
    if full:
        assert twin.actuator.pid.FF_gain == 0.5
        assert twin.actuator.get_filter_cutoffs()["speed_cutoff"] == 250.0
    else:
        assert math.isnan(twin.actuator.get_filter_cutoffs()["speed_cutoff"])
    values = twin.get_parameters_all()
    assert list(values) == list(P)
    assert all(type(v) is float for v in values.values())


# ---- declarations ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("set_parameters", "(self, parameters: 'dict[VLX_Parameters, float]') -> 'None'",
         "Write virtual actuator parameters."),
        ("get_parameters",
         "(self, parameters: 'list[VLX_Parameters]', timeout: 'float' = 1.0) -> 'dict[VLX_Parameters, float]'",
         "Read virtual actuator parameters."),
        ("get_parameters_all", "(self) -> 'dict[VLX_Parameters, float]'",
         "Read all known virtual actuator parameters."),
        ("set_can_high_speed", "(self, enabled: 'bool') -> 'None'",
         "Store CAN high-speed state for real API compatibility."),
        ("set_torque_performance", "(self, performance: 'TorquePerformance') -> 'None'",
         "Set the virtual torque-control performance preset."),
        ("set_speed_performance", "(self, performance: 'SpeedPerformance') -> 'None'",
         "Set the virtual speed-control performance preset."),
        ("save_config", "(self) -> 'None'", "Log that virtual actuators do not persist configuration."),
        ("blink", "(self, timeout: 'float' = 1.0) -> 'None'",
         "Log that physical LED blinking is unavailable for virtual actuators."),
        ("get_all_parameters", "(self) -> 'dict[str, dict]'",
         "Return grouped DTwin controller, impedance, limit, and profile values."),
        ("get_info", "(self) -> 'dict[str, float]'", "Return the DTwin ``info`` state as plain Python values."),
        ("get_motor_state", "(self) -> 'dict[str, float]'", "Return the DTwin motor state as plain Python values."),
        ("get_measurements", "(self) -> 'dict[str, float]'",
         "Return the DTwin measurement state as plain Python values."),
        ("get_debug_flags", "(self) -> 'dict[str, bool]'", "Return DTwin debug flags as booleans."),
        ("_set_filter_cutoff",
         "(self, speed_cutoff: 'float | None' = None, current_cutoff: 'float | None' = None) -> 'None'", None),
    ],
)
def test_declarations(name, signature, doc):
    method = getattr(VelmorActuatorVirtual, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc
