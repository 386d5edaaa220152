"""Hardware actuator: blocking item query, parameter write and read, and their waits."""

import logging
import struct
import subprocess
import sys
import threading
import time

import pytest
from support.fake_transport import parameter_reply, record
from support.real_fixtures import act, clock, transport  # noqa: F401, F811

from vlx_api import velmor_actuator_real as real

Real = real.VelmorActuatorReal
I = Real.VLX_Items
P = Real.VLX_Parameters
Mode = Real.Mode

TIMEOUT = "Timeout while waiting for response"


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def f32(value):
    return list(struct.pack("<f", value))


# ---- get_items_blocking ----------------------------------------------------------------


def answer_items(transport, values=1.0):
    """Answer GET_ITEMS with every requested item, as a non-priority frame."""

    def responder(sent):
        if sent.payload[:1] == [15]:
            payload = []
            for code in sent.payload[1:]:
                payload += record(code, values)
            transport.deliver(16, payload, priority_bit=1)

    transport.responder = responder


def test_item_query_returns_the_answer_slot(act, transport, clock):
    answer_items(transport, 2.5)
    result = act.get_items_blocking([I.IA, I.POSITION_FB])
    assert result == {I.IA: 2.5, I.POSITION_FB: 2.5} and result is act._low_feedback
    assert transport.sent == [(16, [15, 70, 76], True, False)]
    assert act.get_feedback() == {}


def test_item_query_is_a_high_speed_candidate(act, transport, clock):
    act._can_high_speed = True
    act.get_items_blocking([I.IA], timeout=0)
    assert transport.sent[-1].can_high_speed is True


def test_item_query_caps_at_ten_items(act, transport, clock, caplog):
    items = list(I)[:11]
    with pytest.warns(UserWarning) as rec:
        act.get_items_blocking(items, timeout=0.1)
    assert [str(w.message) for w in rec] == ["Feedback item requests are limited to 10; the extra items will be ignored."]
    assert rec[0].filename == __file__
    assert transport.payloads == [[15] + [m.value for m in items[:10]]]
    assert messages(caplog) == [TIMEOUT]


def test_ten_items_do_not_warn(act, transport, clock, recwarn):
    act.get_items_blocking(list(I)[:10], timeout=0)
    assert len(recwarn) == 0 and len(transport.payloads[0]) == 11


def test_item_query_times_out(act, transport, clock, caplog):
    result = act.get_items_blocking([], timeout=0.05)
    assert transport.payloads == [[15]] and result == {} and result is not act._low_feedback
    assert messages(caplog) == [TIMEOUT] and caplog.records[0].levelno == logging.ERROR
    assert 0.05 <= clock.elapsed < 0.06 and set(clock.sleeps) == {0.005}


@pytest.mark.parametrize("timeout", [0, -1.5])
def test_item_query_without_time_logs_at_once(act, transport, clock, caplog, timeout):
    answer_items(transport)
    assert act.get_items_blocking([I.IA], timeout=timeout) == {}
    assert clock.sleeps == [] and messages(caplog) == [TIMEOUT]
    assert act._low_feedback == {I.IA: 1.0}  # the answer stays in the slot


def test_only_answer_frames_end_the_item_wait(act, transport, clock):
    clock.at(0.02, lambda: transport.deliver(16, record(70, 1.0)))  # feedback stream
    clock.at(0.03, lambda: transport.deliver(16, [0], priority_bit=1))  # an empty answer
    clock.at(0.04, lambda: transport.deliver(16, record(71, 3.0), priority_bit=1))
    assert act.get_items_blocking([I.IB]) == {I.IB: 3.0}
    assert 0.04 <= clock.elapsed < 0.046


def test_a_late_answer_is_not_returned(act, transport, clock):
    clock.at(0.1, lambda: transport.deliver(16, record(71, 3.0), priority_bit=1))
    assert act.get_items_blocking([I.IB], timeout=0.1) == {}
    assert act._low_feedback == {I.IB: 3.0}


def test_item_query_argument_errors(act, transport, clock):
    act._low_feedback = {I.IA: 1.0}
    for items, error in [((I.IA,), TypeError), (None, TypeError), ([I.IA, 70], AttributeError)]:
        with pytest.raises(error):
            act.get_items_blocking(items)
    with pytest.raises(TypeError, match="timeout must be float, not str"):
        act.get_items_blocking([I.IA], "1")
    assert transport.sent == [] and act._low_feedback == {I.IA: 1.0}


# ---- set_parameters ----------------------------------------------------------------------------


def params(n):
    return {m: float(i) for i, m in enumerate(list(P)[:n])}


@pytest.mark.parametrize("n, lengths", [(0, []), (1, [6]), (9, [46]), (10, [46, 6]), (18, [46, 46]), (31, [46, 46, 46, 21])])
def test_parameter_writes_are_batched_by_nine(act, transport, n, lengths):
    assert act.set_parameters(params(n)) is None
    assert [len(p) for p in transport.payloads] == lengths
    flat = [b for p in transport.payloads for b in p[1:]]
    expected = []
    for m, v in params(n).items():
        expected += [m.value, *f32(v)]
    assert flat == expected and all(p[0] == 11 for p in transport.payloads)
    assert all(s.can_high_speed is False for s in transport.sent)


def test_parameter_write_payload(act, transport):
    act.set_parameters({P.VLX_ADDRESS: 32.0})
    act.set_parameters({P.CAN_HIGH_SPEED: True, P.MODE: 7})
    assert transport.payloads == [[11, 129, 0, 0, 0, 66], [11, 133, 0, 0, 128, 63, 48, 0, 0, 224, 64]]


@pytest.mark.parametrize(
    "bad, error, text",
    [("x", struct.error, "required argument is not a float"), (1e39, OverflowError, "float too large to pack with f format")],
)
def test_parameter_write_stops_at_a_value_it_cannot_pack(act, transport, bad, error, text):
    entries = params(12)
    entries[list(P)[10]] = bad
    with pytest.raises(error, match=text):
        act.set_parameters(entries)
    assert [len(p) for p in transport.payloads] == [46]


def test_parameter_write_wants_exactly_a_dict(act, transport):
    class D(dict):
        pass

    for arg in [D(params(1)), list(params(1).items()), None]:
        with pytest.raises(TypeError, match="parameters must be dict"):
            act.set_parameters(arg)
    with pytest.raises(AttributeError):
        act.set_parameters({**params(9), 5: 1.0})
    assert [len(p) for p in transport.payloads] == [46]


# ---- get_parameters --------------------------------------------------------------------------------


UNSIGNED = (128, 130, 131, 132)


def answer_parameters(transport, batches=None):
    """Answer every GET_PARAMETERS (or only the first `batches`) with the codes
    asked for: MODE is 6.0 (speed), every other parameter its own code."""
    count = [0]

    def responder(sent):
        if sent.payload[:1] != [12]:
            return
        count[0] += 1
        if batches is not None and count[0] > batches:
            return
        records = [
            (code, code, "<I") if code in UNSIGNED else (code, 6.0 if code == 48 else float(code))
            for code in sent.payload[1:]
        ]
        transport.deliver(16, parameter_reply(*records) if records else parameter_reply((1, 0.0)))

    transport.responder = responder


def test_parameter_read_returns_the_cumulative_table(act, transport, clock):
    answer_parameters(transport)
    first = act.get_parameters([P.K_DAMPING, P.MODE])
    assert first is act._parameters and first == {P.K_DAMPING: 1.0, P.MODE: Mode.SPEED}
    second = act.get_parameters([P.FIRMWARE_VERSION])
    assert second is first and second[P.FIRMWARE_VERSION] == 128 and P.K_DAMPING in second
    assert transport.sent == [(16, [12, 1, 48], True, False), (16, [12, 128], True, False)]


def test_parameter_read_in_batches_of_nine(act, transport, clock):
    answer_parameters(transport)
    act._can_high_speed = True
    result = act.get_parameters_all()
    assert [len(p) - 1 for p in transport.payloads] == [9, 9, 9, 4]
    assert [b for p in transport.payloads for b in p[1:]] == [m.value for m in P]
    assert set(result) == set(P) and all(s.can_high_speed is False for s in transport.sent)


def test_ten_members_make_two_batches(act, transport, clock):
    answer_parameters(transport)
    act.get_parameters(list(P)[:10], timeout=0.3)
    assert [len(p) for p in transport.payloads] == [10, 2]


def test_empty_parameter_read_still_asks(act, transport, clock):
    answer_parameters(transport)
    assert act.get_parameters([]) == {P.K_DAMPING: 0.0}
    assert transport.payloads == [[12]]


def test_parameter_read_timeout_on_the_first_batch(act, transport, clock, caplog):
    act._parameters[P.K_DAMPING] = 5.0
    result = act.get_parameters(list(P)[:12], timeout=0.2)
    assert result == {} and result is not act._parameters
    assert messages(caplog) == [TIMEOUT] and len(transport.payloads) == 1
    assert 0.2 <= clock.elapsed < 0.211 and set(clock.sleeps) == {0.01}


def test_parameter_read_timeout_on_a_later_batch(act, transport, clock, caplog):
    answer_parameters(transport, batches=2)
    result = act.get_parameters_all()
    assert messages(caplog) == [TIMEOUT] and len(transport.payloads) == 3
    assert result is act._parameters and set(result) == set(list(P)[:18])


@pytest.mark.parametrize("timeout", [0, -1])
def test_parameter_read_without_time_tests_the_flag_once(act, transport, clock, caplog, timeout):
    answer_parameters(transport)
    assert act.get_parameters([P.K_DAMPING], timeout=timeout) == {P.K_DAMPING: 1.0}
    transport.responder = None
    assert act.get_parameters([P.K_DAMPING], timeout=timeout) == {}
    assert clock.sleeps == [] and messages(caplog) == [TIMEOUT]


def test_any_parameter_reply_ends_the_wait(act, transport, clock):
    clock.at(0.05, lambda: transport.deliver(16, parameter_reply((2, 9.0))))
    result = act.get_parameters([P.K_DAMPING])
    assert result == {P.K_STIFFNESS: 9.0} and 0.05 <= clock.elapsed < 0.061


def test_parameter_read_argument_errors(act, transport, clock):
    for arg in [(P.MODE,), None, {P.MODE: 1}]:
        with pytest.raises(TypeError, match="parameters must be list"):
            act.get_parameters(arg)
    with pytest.raises(TypeError, match="timeout must be float"):
        act.get_parameters([P.MODE], timeout=None)
    with pytest.raises(AttributeError):
        act.get_parameters([P.MODE, 48])
    assert transport.sent == []


def test_a_failing_batch_element_after_answered_batches(act, transport, clock):
    answer_parameters(transport)
    with pytest.raises(AttributeError):
        act.get_parameters(list(P)[:9] + ["MODE"])
    assert len(transport.payloads) == 1


def test_later_batches_go_through_the_instance(transport, clock):
    calls = []

    class Spy(Real):
        def get_parameters(self, parameters, timeout=1.0):
            calls.append((len(parameters), timeout))
            return super().get_parameters(parameters, timeout)

    a = Spy(transport, 16)
    answer_parameters(transport)
    a.get_parameters_all()
    assert calls == [(31, 1.0), (22, 1.0), (13, 1.0), (4, 1.0)]


# ---- the reader thread writing while the caller polls ---------------------------------------------------


def test_replies_from_another_thread_end_the_real_waits(act, transport):
    t = transport.deliver_later(0.05, 16, parameter_reply((48, 7.0), (1, 1.5)))
    started = time.monotonic()
    assert act.get_parameters([P.MODE, P.K_DAMPING], timeout=5.0) == {P.MODE: Mode.POSITION, P.K_DAMPING: 1.5}
    assert time.monotonic() - started < 4.0
    t.join()
    transport.deliver_later(0.05, 16, record(70, 4.0), priority_bit=1)
    assert act.get_items_blocking([I.IA], timeout=5.0) == {I.IA: 4.0}
    transport.deliver_later(0.05, 16, [128, 1, 0, 0x41, 0x08])
    assert act.send_ping(timeout=5.0) is True
    transport.join()


def test_feedback_stream_while_the_caller_queries(act, transport):
    """A reader thread streams feedback while the caller runs queries that the
    same thread answers; every answer must arrive whole and nothing may be lost."""
    stop = threading.Event()
    errors = []
    frames = [0]
    answer = parameter_reply(*[(m.value, 1.0) for m in list(P)[:9] if m is not P.MODE])

    def reader():
        try:
            n = 0
            while not stop.is_set():
                n += 1
                transport.deliver(16, record(76, float(n)) + record(69, 1.0))
                if n % 5 == 0:
                    transport.deliver(16, record(70, float(n)), priority_bit=1)
                if n % 7 == 0:
                    transport.deliver(16, answer)
                frames[0] = n
                time.sleep(0.0002)
        except BaseException as e:  # noqa: BLE001 - checked below
            errors.append(e)

    th = threading.Thread(target=reader, daemon=True)
    th.start()
    try:
        for _ in range(40):
            got = act.get_items_blocking([I.IA], timeout=5.0)
            assert list(got) == [I.IA]
            table = act.get_parameters([P.K_DAMPING], timeout=5.0)
            assert table is act._parameters and len(table) == 9
            act.set_feedback_callback(None)
            fb = act.get_feedback()
            assert set(fb) <= {I.POSITION_FB, I.SPEED_FB}
    finally:
        stop.set()
        th.join(5.0)
    assert errors == [] and frames[0] > 40
    assert act.get_feedback()[I.POSITION_FB] == float(frames[0])


# ---- interpreter exit with daemon threads inside the actuator ---------------------------------------

EXIT_SCRIPT = r"""
import struct, sys, threading, time
from vlx_api.velmor_actuator_real import VelmorActuatorReal

class SlowTransport:
    # Every send releases the GIL, as a serial write does.
    def set_callback(self, address, callback):
        self.callback = callback
    def _send_VLX(self, address, data, priority=True, can_high_speed=False):
        time.sleep(0.0005)
        return True

t = SlowTransport()
a = VelmorActuatorReal(t, 16)
count = [0]
a.set_feedback_callback(lambda address, values: count.__setitem__(0, count[0] + 1))
a.set_error_callback(lambda address, errors: a.stop())  # a send from the reader thread
feedback = [b for code in range(65, 75) for b in (code, *struct.pack("<f", 1.0))]
severe = [130, 0, 0, 1, 0]

def reader():
    while True:
        t.callback(16, list(feedback), 0)
        t.callback(16, list(severe), 0)

def querier():
    while True:
        a.get_parameters([a.VLX_Parameters.MODE], timeout=0.05)

for target in (reader, reader, reader, querier):
    threading.Thread(target=target, daemon=True).start()
while count[0] < 500:
    time.sleep(0.001)
print("ok")
"""


def test_interpreter_exit_with_daemon_threads_in_the_actuator(tmp_path):
    """Daemon threads blocked in a send or a wait when the interpreter exits
    must not crash it."""
    for _ in range(5):
        proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=60, cwd=tmp_path)
        assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr[-2000:]
        assert set(proc.stderr.splitlines()) <= {TIMEOUT}, proc.stderr[-2000:]
