"""Hardware actuator: the receive path (records, beacon, parameter replies, error words)."""

import logging
import math
import random
import struct

import pytest
from support.fake_transport import FakeTransport, beacon, error_word, parameter_reply, record
from support.reference_decoder import ReferenceDecoder

from vlx_api import velmor_actuator_real as real

Real = real.VelmorActuatorReal
I = Real.VLX_Items
P = Real.VLX_Parameters
Mode = Real.Mode

UNSIGNED = {66, 68, 96, 97, 98, 99, 100, 101, 102, 144}


@pytest.fixture
def transport():
    return FakeTransport()


@pytest.fixture
def act(transport):
    a = Real(transport, 16)
    a.calls = []
    a.set_feedback_callback(lambda address, frame: a.calls.append(("feedback", address, frame)))
    a.set_error_callback(lambda address, errors: a.calls.append(("errors", address, errors)))
    return a


def frame(*records):
    out = []
    for r in records:
        out += r
    return out


# ---- feedback records ----------------------------------------------------------------


def test_priority_frame_merges_and_calls_back_with_the_frame(act, transport):
    transport.deliver(16, frame(record(65, 1.5), record(69, -2.0)))
    transport.deliver(16, frame(record(69, 3.0), record(86, 0.25)))
    assert act.get_feedback() == {I.ENCODER_INT: 1.5, I.SPEED_FB: 3.0, I.TORQUE_FB: 0.25}
    assert [c[2] for c in act.calls] == [{I.ENCODER_INT: 1.5, I.SPEED_FB: -2.0}, {I.SPEED_FB: 3.0, I.TORQUE_FB: 0.25}]
    assert list(act.calls[1][2]) == [I.SPEED_FB, I.TORQUE_FB]
    assert act._low_feedback == {}


def test_item_query_answers_replace_the_result_slot(act, transport):
    before = act.get_feedback()
    transport.deliver(16, record(65, 1.0), priority_bit=1)
    first = act._low_feedback
    transport.deliver(16, record(67, 2.0), priority_bit=1)
    assert first == {I.ENCODER_INT: 1.0} and act._low_feedback == {I.ENCODER_EXT: 2.0}
    assert act.calls == [] and act.get_feedback() == {} and act.get_feedback() is before


@pytest.mark.parametrize("payload", [[], [0], [0, 65, 0, 0, 128, 63]])
def test_empty_runs(act, transport, payload):
    act._feedback[I.IA] = 1.0
    transport.deliver(16, payload)
    assert act.calls == [("feedback", 16, {})] and act._feedback == {I.IA: 1.0}
    old = act._low_feedback
    transport.deliver(16, payload, priority_bit=1)
    assert act._low_feedback == {} and act._low_feedback is not old


def test_value_types_and_later_duplicates(act, transport):
    transport.deliver(
        16,
        frame(
            record(74, 0xFFFFFFFF, "<I"), record(66, 0xFFFFFFFF, "<I"), record(144, 1, "<I"),
            record(76, 1.0), record(76, 2.0),
        ),
    )
    fb = act.calls[0][2]
    assert fb == {I.TORQUE_SENS_RAW: -1, I.ENCODER_INT_RAW: 2**32 - 1, I.DEBUG_SIGNAL_BOOL: 1, I.POSITION_FB: 2.0}
    assert type(fb[I.DEBUG_SIGNAL_BOOL]) is int and type(fb[I.POSITION_FB]) is float


def test_every_item_decodes_with_its_type(act, transport):
    for start in range(0, len(list(I)), 11):
        members = list(I)[start : start + 11]
        transport.deliver(16, frame(*(record(m.value, 7, "<I") for m in members)))
    fb = act.get_feedback()
    assert list(fb) == list(I)
    for m, v in fb.items():
        if m.value in UNSIGNED or m is I.TORQUE_SENS_RAW:
            assert v == 7 and type(v) is int, m
        else:
            assert v == struct.unpack("<f", struct.pack("<I", 7))[0] and type(v) is float, m


def test_callback_gets_the_actuator_address_not_the_frame_address(act, transport):
    act._can_callback(99, record(65, 1.0), 0)
    assert act.calls == [("feedback", 16, {I.ENCODER_INT: 1.0})]


def test_no_feedback_callback(act, transport):
    act.set_feedback_callback(None)
    transport.deliver(16, record(65, 1.0))
    assert act.get_feedback() == {I.ENCODER_INT: 1.0}


def test_a_raising_feedback_callback_leaves_the_merge_done(act, transport):
    def boom(address, frame):
        raise RuntimeError("user code")

    act.set_feedback_callback(boom)
    with pytest.raises(RuntimeError):
        transport.deliver(16, record(65, 1.0))
    assert act.get_feedback() == {I.ENCODER_INT: 1.0}


# ---- frames that end early -----------------------------------------------------------------


@pytest.mark.parametrize(
    "tail, expected_call",
    [
        (error_word(1), ("errors", 16, {0: "Overtemperature"})),
        (beacon(5, 0x0841), None),
        (parameter_reply((1, 2.0)), None),
    ],
)
def test_a_message_after_items_drops_the_items(act, transport, tail, expected_call):
    transport.deliver(16, frame(record(65, 1.0), record(69, 2.0), tail))
    assert act.get_feedback() == {}
    assert act.calls == ([expected_call] if expected_call else [])


def test_unknown_code_drops_the_frame(act, transport, caplog):
    act._low_feedback = {I.IA: 1.0}
    transport.deliver(16, frame(record(65, 1.0), [129, 0, 0, 0, 0]))
    transport.deliver(16, frame(record(65, 1.0), [78]), priority_bit=1)
    assert [r.getMessage() for r in caplog.records] == ["Unknown command 0x81", "Unknown command 0x4E"]
    assert caplog.records[0].levelno == logging.ERROR
    assert act.calls == [] and act.get_feedback() == {} and act._low_feedback == {I.IA: 1.0}


@pytest.mark.parametrize("code", [65, 128, 130])
@pytest.mark.parametrize("extra", [0, 1, 3])
def test_a_record_cut_short_raises_like_struct(act, transport, code, extra):
    payload = record(69, 1.0) + [code] + [0xAA] * extra
    with pytest.raises(struct.error, match="^unpack requires a buffer of 4 bytes$"):
        transport.deliver(16, payload)
    assert act.calls == [] and act.get_feedback() == {} and act._got_pong is False


def test_data_must_be_a_list_of_bytes(act):
    with pytest.raises(TypeError, match="data must be list, not bytes"):
        act._can_callback(16, bytes(record(65, 1.0)), 0)
    with pytest.raises(ValueError):
        act._can_callback(16, [65, 0, 0, 300, 0], 0)
    act._can_callback(16, [65, True, 0, 0, 0], 0)  # ints of any kind, as bytes() takes them
    assert act.get_feedback()[I.ENCODER_INT] == struct.unpack("<f", bytes([1, 0, 0, 0]))[0]


# ---- beacon ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "payload, model, version",
    [
        ([128, 5, 0, 0x41, 0x08], "CAN_ADAPTER", "1.1.1"),
        (beacon(11, 0xFFFF), "", "31.31.63"),
        (beacon(65535, 0), "", "0.0.0"),
        (beacon(10, 0x0841) + record(65, 1.0), "TARN_M", "1.1.1"),
    ],
)
def test_beacon(act, transport, payload, model, version):
    transport.deliver(16, payload)
    assert (act.model, act.version, act._got_pong) == (model, version, True)
    assert act.calls == [] and act.get_feedback() == {}


def test_beacon_publishes_the_pong_flag_last(transport):
    order = []

    class Watch(Real):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    a = Watch(transport, 16)
    order.clear()
    transport.deliver(16, beacon(1, 0x0841))
    assert order == ["_firmware_version", "_model", "_got_pong"]


@pytest.mark.parametrize("word, text", [(0x0841, "1.1.1"), (0xFFFF, "31.31.63"), (0, "0.0.0"), (0x1_0841, "1.1.1")])
def test_firmware_version_text(word, text):
    assert Real._parse_firmware_version(word) == text


# ---- error words --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "word, errors",
    [
        (1 | 1 << 31, {0: "Overtemperature", 31: "External encoder error"}),
        (1 << 17 | 1 << 2, {2: "Position reference maximum", 17: "Invalid limits"}),
        (1 << 1, None),
        (0x1FFC0000 | 1 << 10 | 1 << 11 | 1 << 14 | 1 << 15, None),
    ],
)
def test_error_words(act, transport, word, errors):
    transport.deliver(16, error_word(word))
    assert act.calls == ([("errors", 16, errors)] if errors else [])
    if errors:
        assert list(act.calls[0][2]) == sorted(errors)


def test_all_described_error_bits(act):
    act._VelmorActuatorReal__parse_errors(0xFFFFFFFF)
    assert list(act.calls[0][2]) == [0, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 29, 30, 31]


def test_default_error_policy_stops_from_the_receive_path(transport, caplog):
    a = Real(transport, 16)
    transport.deliver(16, error_word(1 << 3 | 1 << 16))
    assert transport.payloads == [[2]]
    assert [r.getMessage() for r in caplog.records] == [
        "Actuator 0x010 Error code: 3 - Position reference minimum",
        "Actuator 0x010 Error code: 16 - Current maximum",
        "Actuator 0x010 Stopping actuator (use set_error_callback to change this behavior)",
    ]


# ---- parameter replies -----------------------------------------------------------------------


def test_parameter_reply_stores_typed_values_and_sets_the_flag(act, transport):
    transport.deliver(
        16,
        parameter_reply((48, 6.0), (128, 513, "<I"), (130, 0xDEADBEEF, "<I"), (129, 32.0), (1, 2.5)),
    )
    assert act._parameters == {
        P.MODE: Mode.SPEED, P.FIRMWARE_VERSION: 513, P.SERIAL_NUMBER: 0xDEADBEEF, P.VLX_ADDRESS: 32.0, P.K_DAMPING: 2.5,
    }
    assert type(act._parameters[P.FIRMWARE_VERSION]) is int and type(act._parameters[P.VLX_ADDRESS]) is float
    assert act._current_mode is Mode.SPEED and act._got_parameters is True
    transport.deliver(16, [131, 128, 1, 2, 0, 0])
    assert act._parameters[P.FIRMWARE_VERSION] == 513  # a partial record is not read


@pytest.mark.parametrize("payload", [[131], [131, 0, 1, 2, 3, 4], [131, 48, 0, 0]])
def test_parameter_reply_without_records(act, transport, payload):
    transport.deliver(16, payload)
    assert act._parameters == {} and act._got_parameters is False


def test_one_record_and_three_spare_bytes(act, transport):
    transport.deliver(16, parameter_reply((13, 0.5)) + [1, 2, 3])
    assert act._parameters == {P.KP_SPEED: 0.5} and act._got_parameters is True


def test_parameters_accumulate_and_the_table_is_live(act, transport):
    table = act._parameters
    transport.deliver(16, parameter_reply((1, 1.0)))
    transport.deliver(16, parameter_reply((2, 2.0), (1, 3.0)))
    assert table == {P.K_DAMPING: 3.0, P.K_STIFFNESS: 2.0} and act._parameters is table


@pytest.mark.parametrize(
    "value, shown", [(9.0, "9.0"), (1.0, "1.0"), (-1.0, "-1.0"), (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]
)
def test_invalid_mode_values(act, transport, caplog, value, shown):
    act._current_mode = Mode.TORQUE
    transport.deliver(16, parameter_reply((48, value), (1, 1.0)))
    assert [r.getMessage() for r in caplog.records] == [f"Invalid mode value {shown} for parameter 48"]
    assert caplog.records[0].levelno == logging.WARNING
    assert act._parameters == {P.MODE: None, P.K_DAMPING: 1.0}
    assert act._current_mode is Mode.TORQUE and act._got_parameters is True


@pytest.mark.parametrize("value, mode", [(7.0, Mode.POSITION), (8.9, Mode.IMPEDANCE), (2.0, Mode.FVI)])
def test_mode_values_cut_toward_zero(act, transport, value, mode):
    transport.deliver(16, parameter_reply((48, value)))
    assert act._parameters[P.MODE] is mode and act._current_mode is mode


def test_unknown_parameter_code_is_skipped(act, transport, caplog):
    transport.deliver(16, parameter_reply((1, 1.0), (200, 5.0), (2, 2.0)))
    assert [r.getMessage() for r in caplog.records] == ["Unknown parameter code 0xC8"]
    assert act._parameters == {P.K_DAMPING: 1.0, P.K_STIFFNESS: 2.0} and act._got_parameters is True
    act._got_parameters = False
    transport.deliver(16, parameter_reply((16, 5.0)))  # only an unknown one: the reply still counts
    assert act._got_parameters is True and P.K_DAMPING in act._parameters


def test_parameter_flag_is_published_after_the_records(transport):
    seen = []

    class Watch(Real):
        def __setattr__(self, name, value):
            if name == "_got_parameters" and value:
                seen.append(dict(self._parameters))
            super().__setattr__(name, value)

    a = Watch(transport, 16)
    transport.deliver(16, parameter_reply((1, 1.0), (2, 2.0)))
    assert seen == [{P.K_DAMPING: 1.0, P.K_STIFFNESS: 2.0}]


def test_private_parsers_are_reached_through_the_instance(transport):
    got = []

    class Spy(Real):
        def _VelmorActuatorReal__parse_parameters(self, data):
            got.append(("parameters", data))

        def _VelmorActuatorReal__parse_errors(self, error_value):
            got.append(("errors", error_value))

    a = Spy(transport, 16)
    transport.deliver(16, record(65, 1.0) + [131, 1, 2, 3])
    transport.deliver(16, error_word(0xFFFFFFFF))
    assert got == [("parameters", [1, 2, 3]), ("errors", 0xFFFFFFFF)]


# ---- the native walk against the plain-Python rules --------------------------------------------------


def random_frame(rng):
    item_codes = [m.value for m in I]
    out = []
    for _ in range(rng.randint(0, 12)):
        r = rng.random()
        if r < 0.75:
            code = rng.choice(item_codes)
        elif r < 0.8:
            code = 0
        elif r < 0.85:
            code = rng.choice([128, 130])
        elif r < 0.9:
            out += [131] + [rng.choice([1, 48, 128, 200, 0]) if i % 5 == 0 else rng.randrange(256) for i in range(rng.randint(0, 16))]
            break
        else:
            code = rng.randrange(256)
        value = rng.choice([struct.pack("<f", rng.uniform(-1e6, 1e6)), struct.pack("<I", rng.getrandbits(32)),
                            struct.pack("<f", rng.choice([math.nan, math.inf, 6.0, 9.0]))])
        out += [code, *value]
    if out and rng.random() < 0.15:
        out = out[: rng.randrange(len(out))]  # cut short anywhere
    return out


def outcome(target, data, priority, logs):
    calls = []
    target._feedback_callback = lambda a, f: calls.append(("feedback", a, dict(f)))
    target._error_callback = lambda a, e: calls.append(("errors", a, dict(e)))
    try:
        target._can_callback(16, list(data), priority)
        raised = None
    except Exception as e:  # noqa: BLE001 - compared below
        raised = (type(e), str(e))
    snapshot = {
        k: getattr(target, k)
        for k in ("_feedback", "_low_feedback", "_parameters", "_current_mode", "_got_pong", "_got_parameters", "_model", "_firmware_version")
    }
    return raised, calls, snapshot, list(logs)


def same(a, b):
    """Equality with NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) and type(a[k]) is type(b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def test_native_receive_path_matches_the_plain_python_rules(transport, caplog):
    rng = random.Random(2024)
    native = Real(transport, 16)
    reference = ReferenceDecoder(Real)
    native_logs = []

    class Collect(logging.Handler):
        def emit(self, record):
            native_logs.append((record.levelname, record.getMessage()))

    native.logger = logging.getLogger("test.native-walk")
    native.logger.addHandler(Collect())
    native.logger.propagate = False
    for n in range(3000):
        data = random_frame(rng)
        priority = rng.choice([0, 0, 1])
        native_logs.clear()
        reference.logs.clear()
        got = outcome(native, data, priority, native_logs)
        want = outcome(reference, data, priority, reference.logs)
        assert same(got, want), (n, data, priority, got, want)


def test_callbacks_use_the_address_property(transport):
    class Renamed(Real):
        @property
        def address(self):
            return 99

    got = []
    a = Renamed(transport, 16)
    a.set_feedback_callback(lambda address, frame: got.append(address))
    a.set_error_callback(lambda address, errors: got.append(address))
    a._can_callback(16, record(65, 1.0), 0)
    a._can_callback(16, error_word(1), 0)
    plain = Real(FakeTransport(), 16)
    plain.set_feedback_callback(lambda address, frame: got.append(address))
    plain._address = 20.7  # the base property converts what it finds
    plain._can_callback(16, record(65, 1.0), 0)
    assert got == [99, 99, 20] and type(got[2]) is int
