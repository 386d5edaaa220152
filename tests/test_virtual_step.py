"""VelmorActuatorVirtual: feedback items, step(), throttled feedback and the feedback surface."""

import math
import warnings

import pytest
from support.fake_wrapper import FakeWrapper, fake, virtual  # noqa: F401 (fixtures)

from vlx_api import velmor_actuator_virtual as vv
from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

Items = VelmorActuatorVirtual.VLX_Items
Rates = VelmorActuatorVirtual.Rates


@pytest.fixture
def connected(virtual):
    virtual.connect()
    return virtual


# ---- feedback items ----------------------------------------------------------------

READS = {
    "ENCODER_INT": "meas.pos", "ENCODER_INT_RAW": "meas.turn", "ENCODER_EXT": "meas.pos2",
    "ENCODER_EXT_RAW": "meas.turn2", "SPEED_FB": "info.spd_fb", "IA": "motor.m_ia", "IB": "motor.m_ib",
    "IC": "motor.m_ic", "TORQUE_SENS": "meas.T", "TORQUE_SENS_RAW": "meas.T", "POSITION_REF": "info.pos_ref",
    "POSITION_FB": "info.pos_fb", "POSITION_FB_INTERNAL": "meas.pos", "SPEED_REF": "info.spd_ref",
    "ID_REF": "info.id_ref", "ID_FB": "info.id_fb", "IQ_REF": "info.iq_ref", "IQ_FB": "info.iq_fb",
    "VD_REF": "info.vd_ref", "VQ_REF": "info.vq_ref", "TORQUE_REF": "info.T_ref", "TORQUE_FB": "info.T_fb",
    "REFERENCE_A_VOLTAGE": "motor.m_va", "REFERENCE_B_VOLTAGE": "motor.m_vb",
    "REFERENCE_C_VOLTAGE": "motor.m_vc", "BUS_POWER": "motor.m_pwr_dc", "BUS_CURRENT": "motor.m_i_dc",
    "THREE_PHASE_POWER": "motor.m_pwr_elec", "MECHANICAL_POWER": "motor.m_pwr_mec",
    "INVERTER_EFFICIENCY": "motor.m_eff_elec", "MOTOR_EFFICIENCY": "motor.m_eff_mec",
    "TEMP_MOTOR": "info.temp_winding",
}


def twin_with_distinct_values():
    w = FakeWrapper()
    for k, path in enumerate(sorted(set(READS.values()))):
        view, field = path.split(".")
        setattr(getattr(w, view), field, k + 3 if field.startswith("turn") else k + 0.25)
    return w


@pytest.mark.parametrize("member, path", sorted(READS.items()))
def test_read_items(member, path):
    w = twin_with_distinct_values()
    view, field = path.split(".")
    value = VelmorActuatorVirtual(w)._get_item_value(Items[member])
    assert value == getattr(getattr(w, view), field) and type(value) is float


@pytest.mark.parametrize(
    "member, setup, expected",
    [
        ("ERRORS_ENCODER_INT", {"debug.pos_fb_max": True}, 1.0),
        ("ERRORS_ENCODER_EXT", {"debug.pos_fb_min": math.nan}, 1.0),  # NaN counts as set
        ("ERRORS_OVERRUN", {"debug.i_max": 0}, 0.0),
        ("VBUS", {"motor.m_pwr_dc": 96.0, "motor.m_i_dc": 2.0}, 48.0),
        ("VBUS", {"motor.m_pwr_dc": 96.0, "motor.m_i_dc": -0.0}, vv.nan),  # no current: no voltage
        ("TEMP_PCB", {"info.temp_winding": 80.0}, 25.0),
        ("DEBUG_SIGNAL_BOOL", {"debug.spd_ref_min": True}, 1.0),
        ("DEBUG_SIGNAL_BOOL", {}, 0.0),
    ],
)
def test_derived_items(member, setup, expected):
    w = FakeWrapper()
    for path, value in setup.items():
        setattr(getattr(w, path.split(".")[0]), path.split(".")[1], value)
    value = VelmorActuatorVirtual(w)._get_item_value(item=Items[member])
    assert value is expected if expected is vv.nan else (value == expected and type(value) is float)


def test_constant_and_debug_items_and_errors():
    a = VelmorActuatorVirtual(FakeWrapper())
    for member in ("ERROR_BITS", "CONTROL_LOOP_TIME_MIN", "CONTROL_LOOP_TIME_MAX", "CONTROL_LOOP_TIME_AVG"):
        assert type(a._get_item_value(Items[member])) is int and a._get_item_value(Items[member]) == 0
    assert all(a._get_item_value(Items[f"DEBUG_SIGNAL{k:02d}"]) is vv.nan for k in range(1, 11))
    w = FakeWrapper()
    w.motor.m_i_dc = math.nan
    assert math.isnan(VelmorActuatorVirtual(w)._get_item_value(Items.VBUS))
    with pytest.raises(KeyError, match="Unsupported feedback item: VLX_Parameters.K_DAMPING"):
        a._get_item_value(a.VLX_Parameters.K_DAMPING)
    with pytest.raises(AttributeError):
        a._get_item_value(65)
    with pytest.raises(ValueError, match=r"Actuator not configured\. Call set_actuator\(\.\.\.\) first\."):
        VelmorActuatorVirtual()._get_item_value(Items.TEMP_PCB)
    with pytest.raises(ValueError):
        VelmorActuatorVirtual().has_errors()


def test_has_errors_follows_the_debug_flags():
    w = FakeWrapper()
    a = VelmorActuatorVirtual(w)
    assert a.has_errors() is False
    w.debug.T_ref_max = True
    assert a.has_errors() is True


def test_item_mapping_goes_through_the_instance():
    class Patched(VelmorActuatorVirtual):
        def _read_path(self, path):
            return {"motor.m_pwr_dc": 10.0, "motor.m_i_dc": 4.0}.get(path, -1.0)

        def _safe_divisor(self, value):
            return 2.0

    assert Patched(FakeWrapper())._get_item_value(Items.VBUS) == 5.0


def test_error_summary_item_asks_has_errors_through_the_instance():
    class AlwaysFaulted(VelmorActuatorVirtual):
        def has_errors(self):
            return True

    assert AlwaysFaulted(FakeWrapper())._get_item_value(Items.DEBUG_SIGNAL_BOOL) == 1.0


# ---- step ----------------------------------------------------------------------------


def test_step_argument_and_state_errors(fake):
    with pytest.raises(ValueError, match="steps must be >= 1"):
        VelmorActuatorVirtual().step(steps=0)
    with pytest.raises(ValueError, match="steps must be >= 1"):
        VelmorActuatorVirtual().start_steps(0)
    a = VelmorActuatorVirtual(fake)
    with pytest.raises(ValueError, match="steps must be >= 1"):
        a.step(steps=0.5)
    with pytest.raises(RuntimeError, match=r"Actuator not connected\. Call connect\(\) first\."):
        a.step(load=2.0)
    assert a._load_value == 0.0
    with pytest.raises(ValueError, match=r"Actuator not configured"):
        VelmorActuatorVirtual().step()
    with pytest.raises(TypeError):
        a.step(load="1")
    with pytest.raises(TypeError):
        a.step(steps="2")


def test_tick_order_and_load(connected, fake):
    seen = []

    def on_step(w):
        seen.append(("step", w.inp.Reference, w.inp.Load, connected._simulation_step_count,
                     len(connected.telemetry_log.time)))

    fake.on_step = on_step
    connected.set_feedback_items([Items.TORQUE_FB])
    connected.set_feedback_rate(Rates.RATE_2KHZ)  # divider 10
    connected.set_feedback_callback(lambda address, d: seen.append(("callback", address, d,
                                                                     connected._simulation_step_count)))
    connected._setpoint = 0.5
    assert connected.step(load=3, steps=2.9) == {Items.TORQUE_FB: 0.0}
    assert connected._load_value == 3.0 and type(connected._load_value) is float
    assert seen == [("step", 0.5, 3.0, 0, 0), ("step", 0.5, 3.0, 1, 1)]
    connected.step(steps=8)
    assert seen[-1] == ("callback", 0x10, {Items.TORQUE_FB: 0.0}, 10)
    assert seen[-2][2] == 3.0  # the stored load applies to later calls


def test_throttling_counts_ticks_since_construction(connected):
    calls = []
    connected.set_feedback_items([Items.SPEED_FB])
    connected.set_feedback_callback(lambda address, d: calls.append(connected._simulation_step_count))
    connected.step(steps=19)
    assert calls == []
    connected.step()
    connected.step(steps=30)
    connected.step(steps=10)
    assert calls == [20, 40, 60]
    connected.step(steps=5)  # tick 65
    connected.set_feedback_rate(Rates.RATE_1HZ)
    connected._feedback_rate_divider = 7
    connected.step(steps=20)
    assert calls == [20, 40, 60, 70, 77, 84]


def test_no_items_no_callback(connected):
    calls = []
    connected.set_feedback_callback(lambda *a: calls.append(a))
    connected.set_feedback_rate(20000)
    assert connected.step(steps=3) == {} and calls == []
    connected.set_feedback_callback(None)
    connected.set_feedback_items([Items.IA, Items.IA])
    assert connected.step() == {Items.IA: 0.0} and connected.get_feedback() == {Items.IA: 0.0}


def test_every_dict_is_a_fresh_copy(connected):
    received = []
    connected.set_feedback_items([Items.IA])
    connected.set_feedback_rate(20000)
    connected.set_feedback_callback(lambda address, d: received.append(d))
    returned = connected.step()
    dicts = [returned, received[0], connected._feedback, connected._latest_feedback, connected.get_feedback()]
    assert len({id(d) for d in dicts}) == 5 and all(d == {Items.IA: 0.0} for d in dicts)
    returned.clear()
    received[0].clear()
    assert connected.get_feedback() == {Items.IA: 0.0}
    connected.set_feedback_items([])
    assert connected.get_feedback() == {} and connected._feedback == {Items.IA: 0.0}


@pytest.mark.parametrize("error", [RuntimeError("boom"), None])
def test_failing_callback_ends_the_call_with_the_tick_complete(connected, error):
    def callback(address, d):
        raise error

    connected.set_feedback_items([Items.IA])
    connected.set_feedback_rate(20000)
    connected.set_feedback_callback(callback if error else object())  # not callable: TypeError
    with pytest.raises(type(error) if error else TypeError):
        connected.step(steps=5)
    assert connected._simulation_step_count == 1 and len(connected.telemetry_log.time) == 1
    assert connected.get_feedback() == connected._feedback == {Items.IA: 0.0}
    with pytest.raises(type(error) if error else TypeError):
        connected.step()
    assert connected._simulation_step_count == 2


def test_rejected_item_ends_the_tick_before_the_snapshot(connected):
    connected.set_feedback_items([Items.IA])
    connected.step()
    connected.set_feedback_items([connected.VLX_Parameters.MODE])
    with pytest.raises(KeyError):
        connected.step()
    assert connected._simulation_step_count == 2 and len(connected.telemetry_log.T_fb) == 2
    assert connected._feedback == {Items.IA: 0.0}


def test_error_callback_is_never_called(connected, fake):
    calls = []
    connected.set_error_callback(lambda *a: calls.append(a))
    fake.debug.i_max = True
    connected.set_feedback_items([Items.DEBUG_SIGNAL_BOOL])
    connected.set_feedback_rate(20000)
    connected.step(steps=3)
    assert calls == []


def test_start_steps_passes_the_count_by_keyword(virtual):
    seen = []
    virtual.step = lambda *args, **kwargs: seen.append((args, kwargs))
    assert virtual.start_steps(4.7) is None
    assert seen == [((), {"steps": 4})]


# ---- feedback configuration -----------------------------------------------------------


@pytest.mark.parametrize(
    "rate, divider",
    [(Rates.DISABLED, 0), (0, 0), (Rates.RATE_1HZ, 20000), (1, 20000), (Rates.RATE_1KHZ, 20), (1000, 20),
     (Rates.RATE_2KHZ, 10), (3000, 7), (8000, 2), (12000, 2), (16000, 1), (20000, 1), (True, 20000)],
)
def test_feedback_rate_dividers(virtual, rate, divider):
    virtual.set_feedback_rate(rate)
    assert virtual._feedback_rate_divider == divider and type(virtual._feedback_rate_divider) is int


@pytest.mark.parametrize(
    "rate, error, text",
    [(1000.0, TypeError, "rate must be a Rates enum or int, got float"),
     (None, TypeError, "rate must be a Rates enum or int, got NoneType"),
     (-1, ValueError, "Rate must be non-negative, got -1"),
     (20001, ValueError, "Rate cannot exceed DTwin simulation rate of 20000 Hz")],
)
def test_feedback_rate_errors(virtual, rate, error, text):
    with pytest.raises(error) as raised:
        virtual.set_feedback_rate(rate)
    assert str(raised.value) == text and virtual._feedback_rate_divider == 20


def test_feedback_rate_follows_the_time_step():
    w = FakeWrapper()
    w.time_step = 1e-4
    a = VelmorActuatorVirtual(w)
    a.set_feedback_rate(Rates.RATE_1KHZ)
    assert a._feedback_rate_divider == 10
    a.set_feedback_rate(Rates.RATE_2KHZ)
    assert a._feedback_rate_divider == 5


@pytest.mark.parametrize("step, shown", [(0.0, "0.0"), (-5e-05, "-5e-05"), (math.nan, "nan"), (math.inf, "inf")])
def test_invalid_time_step(step, shown):
    w = FakeWrapper()
    w.time_step = step
    a = VelmorActuatorVirtual(w)
    for call_it in (a.get_sim_rate_hz, lambda: a.set_feedback_rate(1000)):
        with pytest.raises(RuntimeError) as raised:
            call_it()
        assert str(raised.value) == "Invalid DTwin simulation timestep: " + shown
    a.set_feedback_rate(Rates.DISABLED)
    assert a._feedback_rate_divider == 0


def test_callbacks_and_items_are_stored_unchecked(virtual):
    virtual.set_feedback_callback(42)
    virtual.set_error_callback(None)
    assert (virtual._feedback_callback, virtual._error_callback) == (42, None)
    items = [Items.IA] * 20
    virtual.set_feedback_items(items)
    assert virtual._feedback_items == items and virtual._feedback_items is not items
    with pytest.raises(TypeError):
        virtual.set_feedback_items((Items.IA,))
    ann = VelmorActuatorVirtual.set_feedback_callback.__annotations__
    assert ann["callback"] == "Callable[[int | None, dict[Any, Any]], None]"


def test_items_blocking(virtual, fake):
    fake.meas.pos = 1.5
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert virtual.get_items_blocking([Items.ENCODER_INT] + [Items.IA] * 9) == {Items.ENCODER_INT: 1.5,
                                                                                     Items.IA: 0.0}
        assert virtual.get_items_blocking([], timeout=0) == {}
        assert caught == []
        values = virtual.get_items_blocking([Items.IB] * 10 + [Items.ENCODER_INT])
    assert values == {Items.IB: 0.0}
    assert [str(w.message) for w in caught] == [
        "Feedback item requests are limited to 10; the extra items will be ignored."]
    assert caught[0].category is UserWarning and caught[0].filename == __file__
    assert virtual._simulation_step_count == 0 and virtual.get_feedback() == {}
    with pytest.raises(ValueError, match="Actuator not configured"):
        VelmorActuatorVirtual().get_items_blocking([])


# ---- simulated time ---------------------------------------------------------------------


def test_sim_time_and_rate(connected):
    assert VelmorActuatorVirtual().get_sim_rate_hz() == 20000.0
    assert connected.get_sim_time() == 0.0
    connected.step()
    assert connected.get_sim_time() == 0.0
    connected.step(steps=2000)
    assert connected.get_sim_time() == 0.1 and type(connected.get_sim_time(0)) is float
    assert connected.get_sim_time(round_dec=-1) == 0.0
