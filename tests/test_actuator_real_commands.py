"""Hardware actuator: operating, setpoint, configuration and feedback commands, address change, former names."""

import inspect
import math
import struct
import time
import warnings

import pytest
from support.fake_transport import parameter_reply, record
from support.real_fixtures import act, clock, transport  # noqa: F401, F811

from vlx_api import velmor_actuator_real as real

Real = real.VelmorActuatorReal
I = Real.VLX_Items
P = Real.VLX_Parameters
Mode = Real.Mode
Rates = Real.Rates

NAN = [0x00, 0x00, 0xC0, 0x7F]


def hexes(text):
    return [int(b, 16) for b in text.split()]


def f32(*values):
    return list(struct.pack(f"<{len(values)}f", *values))


# ---- operating commands -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, payload",
    [
        (lambda a: a.start(), [1]),
        (lambda a: a.stop(), [2]),
        (lambda a: a.change_mode(Mode.IMPEDANCE), [3, 8]),
        (lambda a: a.change_setpoint(1.5), [4, 0, 0, 192, 63]),
        (lambda a: a.change_setpoint(-2.0), [4, 0, 0, 0, 192]),
        (lambda a: a.change_setpoint(math.nan), [4, 0, 0, 192, 127]),
        (lambda a: a.change_setpoint(math.inf), [4, 0, 0, 128, 127]),
        (lambda a: a.blink(), [0x41]),
        (lambda a: a.save_config(), [0x39]),
        (lambda a: a.set_home_position(), [0x0A]),
        (lambda a: a.set_torque_performance(Real.TorquePerformance.SOFT), [0x0D, 3]),
        (lambda a: a.set_speed_performance(Real.SpeedPerformance.CUSTOM), [0x0E, 4]),
        (lambda a: a.set_feedback_items([I.IA, I.VBUS]), [7, 70, 112]),
        (lambda a: a.set_feedback_items([]), [7]),
    ],
)
def test_single_payload_commands(act, transport, call, payload):
    assert call(act) is None
    assert transport.payloads == [payload]


def test_only_setpoints_and_item_queries_are_high_speed_candidates(act, transport, clock):
    act.set_can_high_speed(True)
    transport.sent.clear()
    act.change_setpoint(1.0)
    act.change_mode(Mode.TORQUE)
    act.change_torque_setpoint(1.0)
    act.start()
    act.stop()
    act.blink()
    act.set_feedback_rate(Rates.RATE_1KHZ)
    act.get_items_blocking([I.IA], timeout=0)
    assert [(s.payload[0], s.can_high_speed) for s in transport.sent] == [
        (4, True), (3, False), (17, True), (1, False), (2, False), (65, False), (6, False), (15, True),
    ]
    act.set_can_high_speed(0)
    transport.sent.clear()
    act.change_setpoint(1.0)
    assert transport.sent[0].can_high_speed is False


def test_commands_return_none_when_the_transport_refuses(act, transport):
    transport.result = False
    assert act.start() is None and act.change_torque_setpoint(1.0) is None


def test_change_mode_caches_before_sending(act, transport, clock):
    transport.result = False
    act.change_mode(Mode.IMPEDANCE)
    assert act.get_mode() is Mode.IMPEDANCE and len(transport.sent) == 1


@pytest.mark.parametrize("bad", [5, "TORQUE", None, Real.TorquePerformance.SOFT])
def test_change_mode_refuses_non_members_before_anything(act, transport, bad):
    act.change_mode(Mode.SPEED)
    with pytest.raises(TypeError, match="^mode must be Mode, not "):
        act.change_mode(bad)
    assert act._current_mode is Mode.SPEED and transport.payloads == [[3, 6]]


def test_get_mode_asks_once_and_then_answers_from_the_cache(act, transport, clock):
    transport.responder = lambda s: s.payload == [12, 48] and transport.deliver(16, parameter_reply((48, 7.0)))
    assert act.get_mode() is Mode.POSITION
    assert act.get_mode() is Mode.POSITION
    assert transport.payloads == [[12, 48]]


@pytest.mark.parametrize("answer", [None, 1.0])
def test_get_mode_falls_back_to_speed_without_caching(act, transport, clock, caplog, answer):
    if answer is not None:
        transport.responder = lambda s: transport.deliver(16, parameter_reply((48, answer)))
    assert act.get_mode() is Mode.SPEED
    assert act.get_mode() is Mode.SPEED
    assert transport.payloads == [[12, 48], [12, 48]] and act._current_mode is None
    if answer is None:
        assert caplog.messages == ["Timeout while waiting for response"] * 2
        assert 1.0 <= clock.elapsed < 1.03


def test_change_setpoint_never_changes_mode(act, transport):
    act.change_setpoint(1.0)
    act.change_mode(Mode.TORQUE)
    act.change_setpoint(1.0)
    assert [p[0] for p in transport.payloads] == [4, 3, 4] and act._current_mode is Mode.TORQUE


@pytest.mark.parametrize("value, error", [("1", TypeError), (None, TypeError), (1e39, OverflowError)])
def test_change_setpoint_refusals_send_nothing(act, transport, value, error):
    with pytest.raises(error):
        act.change_setpoint(value)
    assert transport.sent == []


# ---- setpoint commands with gains ------------------------------------------------------------------


SETPOINTS = [
    ("change_torque_setpoint", 17, Mode.TORQUE, ["id_Kp", "id_Ki", "iq_Kp", "iq_Ki"]),
    ("change_speed_setpoint", 18, Mode.SPEED, ["FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"]),
    ("change_position_setpoint", 19, Mode.POSITION, ["FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque"]),
    ("change_impedance_setpoint", 20, Mode.IMPEDANCE,
     ["FF_gain", "K_stiff", "K_damp", "J_imp", "ref_ff_torque", "ref_impedance_spd", "ref_impedance_acel"]),
    ("internal_change_speed_setpoint", 21, Mode.SPEED, ["spd_b0", "spd_wc", "spd_wo"]),
    ("internal_change_position_setpoint", 22, Mode.POSITION,
     ["pos_Ki", "pos_Kd", "pos_b0", "pos_wc", "pos_wo", "spd_b0", "spd_wc", "spd_wo"]),
]


@pytest.mark.parametrize("name, action, mode, gains", SETPOINTS)
def test_setpoint_family(act, transport, name, action, mode, gains):
    method = getattr(act, name)
    assert list(inspect.signature(method).parameters) == ["setpoint"] + gains
    method(0.25)
    # Every gain given by keyword lands in its own slot; the others are NaN.
    method(-1.0, **{g: float(i + 1) for i, g in enumerate(gains)})
    method(2, **{gains[-1]: 7})
    assert transport.payloads == [
        [3, mode.value],
        [action] + f32(0.25) + NAN * len(gains),
        [action] + f32(-1.0, *range(1, len(gains) + 1)),
        [action] + f32(2.0) + NAN * (len(gains) - 1) + f32(7.0),
    ]
    assert act._current_mode is mode


@pytest.mark.parametrize(
    "calls, expected",
    [
        (lambda a: (a.change_position_setpoint(1.0), a.change_position_setpoint(1.0)),
         ["03 07", "13 00 00 80 3F" + " 00 00 C0 7F" * 5, "13 00 00 80 3F" + " 00 00 C0 7F" * 5]),
        (lambda a: (a.change_mode(Mode.TORQUE), a.change_torque_setpoint(2.0, id_Kp=1.0)),
         ["03 05", "11 00 00 00 40 00 00 80 3F" + " 00 00 C0 7F" * 3]),
        (lambda a: (a.change_mode(Mode.SPEED), a.change_speed_setpoint(0.0, spd_Kp=1.0)),
         ["03 06", "12 00 00 00 00 00 00 C0 7F 00 00 C0 7F 00 00 80 3F 00 00 C0 7F"]),
        (lambda a: (a.change_speed_setpoint(1.0), a.internal_change_speed_setpoint(0.5)),
         ["03 06", "12 00 00 80 3F" + " 00 00 C0 7F" * 4, "15 00 00 00 3F" + " 00 00 C0 7F" * 3]),
        (lambda a: (a.internal_change_position_setpoint(0.0), a.change_position_setpoint(0.0)),
         ["03 07", "16" + " 00 00 00 00" + " 00 00 C0 7F" * 8, "13" + " 00 00 00 00" + " 00 00 C0 7F" * 5]),
        (lambda a: (a.change_mode(Mode.SPEED), a.internal_change_position_setpoint(0.0)),
         ["03 06", "03 07", "16" + " 00 00 00 00" + " 00 00 C0 7F" * 8]),
    ],
)
def test_setpoint_examples(act, transport, calls, expected):
    calls(act)
    assert transport.payloads == [hexes(e) for e in expected]


def test_mode_change_follows_the_cache(act, transport):
    act._current_mode = "torque"  # not a member: differs
    act.change_torque_setpoint(1)
    act._current_mode = None
    act.change_torque_setpoint(1)
    assert [p[:2] for p in transport.payloads] == [[3, 5], [17, 0], [3, 5], [17, 0]]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(setpoint="1"), TypeError, "setpoint must be float, not str"),
        (dict(setpoint=1.0, iq_Ki=None), TypeError, "iq_Ki must be float, not NoneType"),
        (dict(setpoint=1e39), OverflowError, "float too large to pack with f format"),
        (dict(setpoint=1.0, id_Ki=-1e39), OverflowError, "float too large to pack with f format"),
    ],
)
def test_setpoint_refusals_send_nothing_not_even_the_mode_change(act, transport, kwargs, error, text):
    with pytest.raises(error, match=text):
        act.change_torque_setpoint(**kwargs)
    assert transport.sent == [] and act._current_mode is None


def test_setpoint_argument_errors_are_pythons(act):
    with pytest.raises(TypeError, match=r"change_torque_setpoint\(\) got an unexpected keyword argument 'id_kp'"):
        act.change_torque_setpoint(1.0, id_kp=1.0)
    with pytest.raises(TypeError, match=r"takes from 2 to 6 positional arguments but 7 were given"):
        act.change_torque_setpoint(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'setpoint'"):
        act.change_speed_setpoint(FF_gain=1.0)


def test_setpoint_defaults_are_the_module_nan():
    for name, *_ in SETPOINTS:
        params = list(inspect.signature(getattr(Real, name)).parameters.values())[2:]
        assert all(p.default is real.nan for p in params)


# ---- configuration and maintenance ----------------------------------------------------------------


def test_set_can_high_speed(act, transport):
    seen = []
    transport.responder = lambda s: seen.append(act._can_high_speed)
    act.set_can_high_speed(True)
    act.set_can_high_speed(0)
    act.set_can_high_speed([1])
    assert transport.payloads == [hexes("0B 85 00 00 80 3F"), hexes("0B 85 00 00 00 00"), hexes("0B 85 00 00 80 3F")]
    assert seen == [True, False, True] and all(s.can_high_speed is False for s in transport.sent)
    assert act._can_high_speed is True


def test_presets_need_a_value(act, transport):
    with pytest.raises(AttributeError):
        act.set_speed_performance(2)
    assert transport.sent == []


def test_enter_bootloader_waits_and_keeps_state(act, transport, clock):
    act._connected = True
    act.enter_bootloader()
    assert transport.payloads == [[0xC1]] and clock.sleeps == [0.1]
    assert act.connected is True and transport._callbacks[16] == act._can_callback


def test_restore_factory_parameters(act, transport, clock):
    act.set_can_high_speed(True)
    act.change_mode(Mode.POSITION)
    transport.deliver(16, record(65, 1.0))
    transport.deliver(16, record(65, 1.0), priority_bit=1)
    transport.deliver(16, parameter_reply((1, 1.0)))
    feedback, parameters = act.get_feedback(), act._parameters
    transport.sent.clear()
    assert act.restore_factory_parameters() is None
    assert transport.payloads == [[2], [6, 0, 0, 0, 0], [0xC2]] and clock.sleeps == [1.0]
    assert (act._can_high_speed, act._current_mode, act._feedback, act._low_feedback, act._parameters) == (
        False, None, {}, {}, {},
    )
    transport.deliver(16, record(65, 2.0))
    assert feedback == {I.ENCODER_INT: 1.0} and act.get_feedback() == {I.ENCODER_INT: 2.0}
    assert parameters == {P.K_DAMPING: 1.0}
    transport.sent.clear()
    act.change_torque_setpoint(1.0)
    assert transport.payloads[0] == [3, 5] and transport.sent[1].can_high_speed is False


def test_restore_factory_parameters_settle_times(act, transport, clock):
    act.restore_factory_parameters(settle_time=0)
    assert clock.sleeps == [0.0]
    with pytest.raises(TypeError, match="settle_time must be float"):
        act.restore_factory_parameters(settle_time="1")
    assert len(transport.payloads) == 3


def test_restore_factory_parameters_negative_settle_time_raises_after_the_reset(act, transport):
    act._current_mode = Mode.SPEED
    with pytest.raises(ValueError):
        act.restore_factory_parameters(settle_time=-1)  # the real time.sleep refuses it
    assert transport.payloads == [[2], [6, 0, 0, 0, 0], [0xC2]] and act._current_mode is None


# ---- feedback configuration --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rate, divider",
    [
        (Rates.RATE_1KHZ, 20), (Rates.DISABLED, 0), (Rates.RATE_1HZ, 20000), (0, 0), (1, 20000), (30, 667),
        (64, 312), (320, 62), (1000, 20), (1600, 12), (20000, 1), (True, 20000), (False, 0),
    ],
)
def test_feedback_rate_dividers(act, transport, rate, divider):
    act.set_feedback_rate(rate)
    assert transport.payloads == [[6, *struct.pack("<I", divider)]]


@pytest.mark.parametrize(
    "rate, error, text",
    [
        (20001, ValueError, "^Rate cannot exceed maximum feedback rate of 20000 Hz$"),
        (-1, ValueError, "^Rate must be non-negative, got -1$"),
        (100.0, TypeError, "^rate must be a Rates enum or int, got float$"),
        ("100", TypeError, "^rate must be a Rates enum or int, got str$"),
        (None, TypeError, "^rate must be a Rates enum or int, got NoneType$"),
        (Mode.TORQUE, TypeError, "^rate must be a Rates enum or int, got Mode$"),
    ],
)
def test_feedback_rate_refusals(act, transport, rate, error, text):
    with pytest.raises(error, match=text):
        act.set_feedback_rate(rate)
    assert transport.sent == []


def test_feedback_rate_reads_the_module_maximum(act, transport, monkeypatch):
    monkeypatch.setattr(real, "MAX_FEEDBACK_RATE_ALLOWED_HZ", 1000)
    act.set_feedback_rate(10)
    with pytest.raises(ValueError, match="of 1000 Hz"):
        act.set_feedback_rate(1001)
    assert transport.payloads == [[6, 100, 0, 0, 0]]


def test_feedback_items_cap_and_reset(act, transport):
    before = act.get_feedback()
    transport.deliver(16, record(65, 1.0))
    with pytest.warns(UserWarning, match="^Feedback item requests are limited to 10; the extra items will be ignored.$") as rec:
        act.set_feedback_items(list(I)[:11])
    assert rec[0].filename == __file__
    assert transport.payloads == [[7] + [m.value for m in list(I)[:10]]]
    assert before == {I.ENCODER_INT: 1.0} and act.get_feedback() == {} and act.get_feedback() is not before
    transport.deliver(16, record(67, 2.0))
    assert act.get_feedback() == {I.ENCODER_EXT: 2.0} and before == {I.ENCODER_INT: 1.0}


def test_feedback_items_refusals(act, transport, recwarn):
    feedback = act.get_feedback()
    with pytest.raises(TypeError, match="items must be list, not tuple"):
        act.set_feedback_items((I.IA,))
    with pytest.raises(AttributeError):
        act.set_feedback_items([I.IA, 70])
    assert transport.sent == [] and act.get_feedback() is feedback
    act.set_feedback_items(list(I)[:10])
    assert len(recwarn) == 0


def test_feedback_items_replace_the_dict_even_when_the_send_fails(act, transport):
    transport.result = False
    before = act.get_feedback()
    act.set_feedback_items([I.IA])
    assert act.get_feedback() is not before


# ---- address change ---------------------------------------------------------------------------------


def test_change_address_moves_commands_and_replies(act, transport, clock):
    act.change_address(32)
    assert transport.sent == [(16, [11, 129, 0, 0, 0, 66], True, False)]
    assert act.address == 32 and list(transport._callbacks) == [32]
    act.start()
    assert transport.sent[-1].address == 32
    # Replies and error words from the new address reach the actuator.
    transport.responder = lambda s: s.payload == [64] and transport.deliver(32, [128, 2, 0, 0x41, 0x08])
    assert act.connect() is True and act.model == "TARN_XL"
    transport.deliver(32, [130, 0, 0, 1, 0])  # bit 16: the default policy stops the actuator
    assert transport.sent[-1] == (32, [2], True, False)
    act.disconnect()
    assert transport._callbacks == {}


@pytest.mark.parametrize("address, level, message", [
    (16, "WARNING", "New address is the same as the current address 16"),
    (15, "ERROR", "Invalid new address 15. Address must be between 0x10 and 0x3FFE (16 to 16382)"),
    (16383, "ERROR", "Invalid new address 16383. Address must be between 0x10 and 0x3FFE (16 to 16382)"),
])
def test_change_address_refusals_are_logged(act, transport, caplog, address, level, message):
    assert act.change_address(address) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [(level, message)]
    assert transport.sent == [] and act.address == 16 and list(transport._callbacks) == [16]


@pytest.mark.parametrize("address, accepted", [(16, 16), (16382, 16382), (20.7, 20)])
def test_change_address_accepts_the_range(transport, address, accepted):
    a = Real(transport, 40)
    a.change_address(address)
    assert a.address == accepted and transport.payloads == [[11, 129, *struct.pack("<f", accepted)]]


def test_change_address_at_the_adapter_address_warns_about_sameness(transport, caplog):
    a = Real(transport, 0)
    a.change_address(0.5)
    assert caplog.messages == ["New address is the same as the current address 0"]


def test_change_address_refuses_text(act, transport):
    with pytest.raises(TypeError, match="new_address must be int, not str"):
        act.change_address("32")
    assert transport.sent == []


def test_change_address_of_a_disconnected_actuator_registers_on_connect(act, transport, clock):
    act.disconnect()
    act.change_address(32)
    assert transport._callbacks == {}
    transport.responder = lambda s: s.payload == [64] and transport.deliver(32, [128, 1, 0, 0x41, 0x08])
    assert act.connect() is True and list(transport._callbacks) == [32]


# ---- former names ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message, payloads",
    [
        (lambda a: a.changeAddress(32), "changeAddress is deprecated, use change_address instead", [[11, 129, 0, 0, 0, 66]]),
        (lambda a: a.setFeedbackItems([I.IA]), "setFeedbackItems is deprecated, use set_feedback_items instead", [[7, 70]]),
        (lambda a: a.setFeedbackRate(Rates.RATE_1KHZ), "setFeedbackRate is deprecated, use set_feedback_rate instead", [[6, 20, 0, 0, 0]]),
        (lambda a: a.set_high_freq_feedback_items([I.IB]), "set_high_freq_feedback_items is deprecated, use set_feedback_items instead", [[7, 71]]),
        (lambda a: a.setHighFreqFeedbackItems([]), "setHighFreqFeedbackItems is deprecated, use set_feedback_items instead", [[7]]),
        (lambda a: a.set_high_freq_feedback_rate(1), "set_high_freq_feedback_rate is deprecated, use set_feedback_rate instead", [[6, 32, 78, 0, 0]]),
        (lambda a: a.setHighFreqFeedbackRate(Rates.DISABLED), "setHighFreqFeedbackRate is deprecated, use set_feedback_rate instead", [[6, 0, 0, 0, 0]]),
        (lambda a: a.set_low_freq_feedback_items([I.IA]), "set_low_freq_feedback_items is deprecated, use get_items_blocking instead", []),
        (lambda a: a.setLowFreqFeedbackItems([]), "setLowFreqFeedbackItems is deprecated, use get_items_blocking instead", []),
        (lambda a: a.set_low_freq_feedback_rate(100), "set_low_freq_feedback_rate is deprecated, use get_items_blocking instead", []),
        (lambda a: a.setLowFreqFeedbackRate("anything"), "setLowFreqFeedbackRate is deprecated, use get_items_blocking instead", []),
        (lambda a: a.reset_encoder_position(), "reset_encoder_position is deprecated, use set_home_position instead", [[10]]),
    ],
)
def test_former_names(act, transport, call, message, payloads):
    with pytest.warns(DeprecationWarning) as rec:
        assert call(act) is None
    assert [str(w.message) for w in rec] == [message]
    assert rec[0].filename == __file__
    assert transport.payloads == payloads


def test_get_items_blocking_former_name(act, transport, clock):
    transport.responder = lambda s: transport.deliver(16, record(70, 1.0), priority_bit=1)
    with pytest.warns(DeprecationWarning, match="^getItemsBlocking is deprecated, use get_items_blocking instead$"):
        assert act.getItemsBlocking([I.IA]) == {I.IA: 1.0}
    transport.responder = None
    with pytest.warns(DeprecationWarning):
        assert act.getItemsBlocking([I.IA]) == {}
    assert 1.0 <= clock.elapsed < 1.01


def test_former_names_check_arguments_before_warning(act, transport):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="items must be list"):
            act.set_high_freq_feedback_items((I.IA,))
        with pytest.raises(TypeError, match="new_address must be int"):
            act.changeAddress("32")
        with pytest.raises(TypeError, match="timeout must be float"):
            act.getItemsBlocking([I.IA], timeout="1")
        # A warning turned into an error: the replacement is not called.
        with pytest.raises(DeprecationWarning):
            act.setFeedbackRate(Rates.RATE_1KHZ)
    assert transport.sent == []


def test_former_names_raise_what_the_replacement_raises(act, transport):
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="non-negative"):
        act.setFeedbackRate(-5)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        act.setFeedbackItems(list(I)[:11])
    assert [(type(w.message), w.filename) for w in rec] == [(DeprecationWarning, __file__), (UserWarning, __file__)]


def test_former_names_forward_through_the_instance(transport):
    calls = []

    class Spy(Real):
        def set_feedback_rate(self, rate):
            calls.append(rate)

    with pytest.warns(DeprecationWarning):
        Spy(transport, 16).setHighFreqFeedbackRate(Rates.RATE_2HZ)
    assert calls == [Rates.RATE_2HZ] and transport.sent == []


def test_every_integer_rate_matches_pythons_rounding(act, transport):
    for rate in range(1, 20001):
        act.set_feedback_rate(rate)
    expected = [[6, *struct.pack("<I", round(20000 / rate))] for rate in range(1, 20001)]
    assert transport.payloads == expected
