"""step() on the reference twin: the native tick loop against the plain ticks.

Two private copies of the same model run the same scenario; one actuator
shadows `_emit_callback` on the instance with its own bound method (the same
behaviour), which makes every tick take the plain path. Telemetry, returned
snapshots, callback arguments and counters must agree exactly.
"""

import dataclasses
import gc
import math
import os
import random
import signal
import struct
import threading
import weakref

import pytest
from support import heartbeat, long_run, reference_twin

from vlx_api import velmor_actuator_virtual as vv
from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

Items = VelmorActuatorVirtual.VLX_Items
Mode = VelmorActuatorVirtual.Mode
MODELS = [reference_twin.FULL, reference_twin.MINIMAL]


def make(model, plain):
    a = VelmorActuatorVirtual(address=0x20)
    a.set_actuator_from_paths(*reference_twin.require(model))
    a.connect()
    a.start()
    if plain:
        a._emit_callback = a._emit_callback
    return a


def bits(value):
    """A value by its type and exact bits (NaN payloads and -0.0 included)."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    return (type(value).__name__, value)


def log_of(a):
    return {f.name: column_bits(getattr(a.telemetry_log, f.name)) for f in dataclasses.fields(a.telemetry_log)}


def column_bits(column):
    if isinstance(column, (list, tuple)):
        return type(column).__name__, [bits(v) for v in column]
    return bits(column)


def snap(d):
    return [(k, bits(v)) for k, v in d.items()]


def scenario(a):
    """Mode changes, setpoints, loads, divider changes and a callback that changes things mid-call."""
    seen = []
    items = [Items.ENCODER_INT, Items.SPEED_FB, Items.TORQUE_FB, Items.VBUS, Items.ENCODER_INT_RAW,
             Items.ERRORS_OVERRUN, Items.DEBUG_SIGNAL_BOOL, Items.DEBUG_SIGNAL04, Items.ERROR_BITS, Items.TEMP_PCB]

    def callback(address, d):
        count = a._simulation_step_count
        seen.append((address, count, snap(d), a._feedback is not d))
        if count == 400:
            a.change_position_setpoint(-0.7)
        elif count == 600:
            a.change_load(0.3)
            a.set_feedback_rate(2000)  # divider 10
        elif count == 900:
            a.set_feedback_items(items[:3])
            a.set_feedback_callback(other)
        elif count == 1500:
            a.change_mode(Mode.TORQUE)
            a.change_torque_setpoint(0.4)

    def other(address, d):
        seen.append(("other", a._simulation_step_count, snap(d)))
        if a._simulation_step_count == 1300:
            a.set_feedback_items(items)
            a.set_feedback_callback(callback)
            a._feedback_rate_divider = 7

    results = []
    a.set_feedback_items(items)
    a.set_feedback_callback(callback)
    a.change_position_setpoint(1.2)
    results.append(snap(a.step(steps=1000)))
    a.change_mode(Mode.SPEED)
    a.change_speed_setpoint(3.0)
    results.append(snap(a.step(load=-0.2, steps=777)))
    results.append(snap(a.step(steps=1)))
    a.change_mode(Mode.IMPEDANCE)
    a.change_impedance_setpoint(0.25)
    results.append(snap(a.step(load=0.05, steps=1500)))
    a.set_feedback_rate(0)
    results.append(snap(a.step(steps=300)))
    return results, seen


@pytest.mark.parametrize("model", MODELS)
def test_native_and_plain_ticks_agree(model):
    native, plain = make(model, plain=False), make(model, plain=True)
    outcome = [scenario(a) for a in (native, plain)]
    assert outcome[0] == outcome[1]
    assert log_of(native) == log_of(plain)
    for a in (native, plain):
        assert a._simulation_step_count == 3578 == len(a.telemetry_log.time)
    assert snap(native._latest_feedback) == snap(plain._latest_feedback)
    assert snap(native._feedback) == snap(plain._feedback)
    # the native loop ran: equal samples of a column share one float object
    pos = native.telemetry_log.inp_ref
    assert pos[10] is pos[11]
    assert plain.telemetry_log.inp_ref[10] is not plain.telemetry_log.inp_ref[11]
    if model == reference_twin.MINIMAL:
        assert all(v is vv.nan for v in native.telemetry_log.inp_t_adc)


@pytest.mark.parametrize("model", MODELS)
def test_exception_from_the_callback_keeps_the_ticks(model):
    states = []
    for plain in (False, True):
        a = make(model, plain)
        a.set_feedback_items([Items.SPEED_FB, Items.IQ_FB])
        a.set_feedback_rate(20000)

        def callback(address, d, a=a):
            if a._simulation_step_count == 37:
                raise KeyboardInterrupt

        a.set_feedback_callback(callback)
        a.change_speed_setpoint(2.0)
        with pytest.raises(KeyboardInterrupt):
            a.step(steps=100)
        a.step(steps=3)
        states.append((a._simulation_step_count, snap(a._latest_feedback), snap(a._feedback), log_of(a)))
    assert states[0] == states[1] and states[0][0] == 40


def test_overrides_and_changes_between_calls_switch_paths():
    a = make(reference_twin.FULL, plain=False)
    a.set_feedback_items([Items.SPEED_FB])
    a.set_feedback_rate(20000)
    a.step(steps=5)
    a._get_item_value = lambda item: 42.0  # shadowed on the instance: the next call is plain
    assert a.step(steps=3) == {Items.SPEED_FB: 42.0}
    del a._get_item_value
    assert a.step()[Items.SPEED_FB] != 42.0

    class Subclass(VelmorActuatorVirtual):
        def _bool_to_float(self, value):
            return 7.0

    b = Subclass()
    b.set_actuator_from_paths(*reference_twin.require(reference_twin.FULL))
    b.connect()
    b.set_feedback_items([Items.ERRORS_OVERRUN])
    assert b.step(steps=4) == {Items.ERRORS_OVERRUN: 7.0}


def test_a_column_that_is_no_list_takes_the_plain_path():
    class Column(list):
        appended = 0

        def append(self, value):
            Column.appended += 1
            super().append(value)

    a = make(reference_twin.FULL, plain=False)
    a.telemetry_log.m_ia = Column()
    a.step(steps=6)
    assert Column.appended == 6 and len(a.telemetry_log.m_ia) == 6 == len(a.telemetry_log.time)


def test_ctrl_c_ends_a_long_call_with_the_ticks_kept(default_sigint):
    a = make(reference_twin.FULL, plain=False)
    a.set_feedback_items([Items.ENCODER_INT, Items.IQ_FB])
    a.change_position_setpoint(0.3)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            a.step(steps=10**8)
    finally:
        timer.cancel()
    count = a._simulation_step_count
    assert 0 < count < 10**8
    lengths = {len(getattr(a.telemetry_log, f.name)) for f in dataclasses.fields(a.telemetry_log)
               if isinstance(getattr(a.telemetry_log, f.name), list)}
    assert lengths == {count}
    assert a.get_feedback() == a.get_items_blocking([Items.ENCODER_INT, Items.IQ_FB]) == a._feedback
    assert not math.isnan(a.get_sim_time())


# ---- Python code run inside a tick: callbacks and finalisers ----------------------------------
#
# A callback, or the finaliser of an object a tick lets go of, may replace any
# state the loop uses. Both paths must then give the same log, snapshots,
# callbacks and exceptions; the native loop must also never touch what was
# freed (`make sanitize` runs these under AddressSanitizer).


def outcome(a, scenario):
    try:
        result, error = scenario(a), None
    except Exception as e:  # noqa: BLE001 - the error is part of the outcome
        result, error = None, (type(e).__name__, str(e))
    shown = [snap(d) if isinstance(d, dict) else d for d in (a._latest_feedback, a._feedback)]
    return error, result, a._simulation_step_count, log_of(a), shown


def finaliser_replaces_a_column(kept):
    def scenario(a):
        old = []
        a.set_feedback_rate(20000)
        a.set_feedback_items([Items.SPEED_FB])

        class Callback:
            def __call__(self, address, values):
                if a._simulation_step_count == 3:
                    a.set_feedback_callback(None)  # drops the last reference to this callback

            def __del__(self):
                if kept:
                    old.append(a.telemetry_log.m_ia)
                a.telemetry_log.m_ia = []

        a.set_feedback_callback(Callback())
        a.step(steps=2000)
        return len(a.telemetry_log.m_ia), [len(column) for column in old]

    return scenario


def finaliser_turns_a_column_into_a_tuple(a):
    a.set_feedback_rate(20000)
    a.set_feedback_items([Items.SPEED_FB])

    def callback(address, payload):
        a.set_feedback_callback(42)  # replaces itself at tick 1

    log = a.telemetry_log
    weakref.finalize(callback, lambda: setattr(log, "spd_fb", tuple(log.spd_fb)))
    a.set_feedback_callback(callback)
    del callback
    a.step(steps=2)


def finaliser_of_a_shown_snapshot(*fields):
    def scenario(a):
        seen = []

        class Value(float):
            def __del__(self):
                seen.append((a._simulation_step_count, len(a.telemetry_log.time)))

        a.set_feedback_items([Items.SPEED_FB])
        shown = {Items.SPEED_FB: Value(1.0)}
        for name in fields:
            setattr(a, name, shown)
        del shown
        a.step(steps=300)
        return seen

    return scenario


def callback_replaces_the_log(a):
    a.set_feedback_items([Items.TORQUE_FB])
    a.set_feedback_rate(2000)
    first = a.telemetry_log

    def callback(address, values):
        if a._simulation_step_count == 30:
            a.telemetry_log = vv.VirtualActuatorLog()

    a.set_feedback_callback(callback)
    a.step(steps=700)
    return len(first.time), len(a.telemetry_log.time)


def callback_disconnects(a):
    a.set_feedback_items([Items.SPEED_FB])
    a.set_feedback_rate(1000)
    a.set_feedback_callback(lambda address, values: a._simulation_step_count == 60 and a.disconnect())
    a.step(steps=500)


def callback_selects_another_model(a):
    a.set_feedback_items([Items.SPEED_FB])
    a.set_feedback_rate(1000)

    def callback(address, values):
        if a._simulation_step_count == 40:
            a.set_actuator_from_paths(*reference_twin.require(reference_twin.MINIMAL))

    a.set_feedback_callback(callback)
    a.step(steps=600)
    return a.actuator._initialized


PYTHON_INSIDE_A_TICK = {
    "finaliser-replaces-a-column": finaliser_replaces_a_column(kept=False),
    "finaliser-replaces-a-column-kept-elsewhere": finaliser_replaces_a_column(kept=True),
    "finaliser-turns-a-column-into-a-tuple": finaliser_turns_a_column_into_a_tuple,
    "finaliser-of-the-latest-snapshot": finaliser_of_a_shown_snapshot("_latest_feedback"),
    "finaliser-of-the-feedback-copy": finaliser_of_a_shown_snapshot("_feedback"),
    "finaliser-of-a-dict-shown-twice": finaliser_of_a_shown_snapshot("_latest_feedback", "_feedback"),
    "callback-replaces-the-log": callback_replaces_the_log,
    "callback-disconnects": callback_disconnects,
    "callback-selects-another-model": callback_selects_another_model,
}


@pytest.mark.parametrize("scenario", PYTHON_INSIDE_A_TICK.values(), ids=PYTHON_INSIDE_A_TICK.keys())
def test_python_code_inside_a_tick_native_and_plain_agree(scenario):
    native, plain = (outcome(make(reference_twin.FULL, plain), scenario) for plain in (False, True))
    assert native == plain


def test_what_python_code_inside_a_tick_leaves():
    outcomes = {name: outcome(make(reference_twin.FULL, plain=False), scenario)
                for name, scenario in PYTHON_INSIDE_A_TICK.items()}

    def summary(name):
        error, result, count, log, _ = outcomes[name]
        return error, result, count, len(log["time"][1])

    assert summary("finaliser-replaces-a-column") == (None, (1997, []), 2000, 2000)
    assert summary("finaliser-replaces-a-column-kept-elsewhere") == (None, (1997, [3]), 2000, 2000)
    # tick 2 samples the time, then meets the tuple
    assert summary("finaliser-turns-a-column-into-a-tuple") == (
        ("AttributeError", "'tuple' object has no attribute 'append'"), None, 1, 2)
    assert summary("finaliser-of-the-latest-snapshot") == (None, [(1, 1)], 300, 300)
    assert summary("finaliser-of-the-feedback-copy") == (None, [(1, 1)], 300, 300)
    assert summary("finaliser-of-a-dict-shown-twice") == (None, [(1, 1)], 300, 300)
    assert outcomes["callback-replaces-the-log"][1] == (30, 670)
    # A callback that disconnects ends the call before the next tick, which
    # would step a terminated model; the ticks done stay.
    assert summary("callback-disconnects") == (
        ("RuntimeError", "Actuator not connected. Call connect() first."), None, 60, 60)


def test_a_model_selected_inside_a_call_is_initialised_before_its_first_tick():
    a = make(reference_twin.FULL, plain=False)
    assert callback_selects_another_model(a) is True
    assert a._simulation_step_count == 600 == len(a.telemetry_log.time)
    # From tick 41 on, the new model runs as a freshly connected actuator's
    # would: initialised in the actuator's mode, enabled, then stepped.
    fresh = make(reference_twin.MINIMAL, plain=False)
    fresh.step(steps=560)
    expected = log_of(fresh)
    for name, column in log_of(a).items():
        if column[0] == "list" and name != "time":
            assert column[1][40:] == expected[name][1], name


def scripted_run(seed):
    """A random run: a callback at every tick doing random things, some of
    them through finalisers of what it lets go of. The same seed gives the same run."""

    def scenario(a):
        rng = random.Random(seed)
        other = reference_twin.require(reference_twin.MINIMAL)
        events = []

        def replace_column(keep):
            name = rng.choice(["m_ia", "spd_fb", "time", "pos_fb", "T_fb"])
            if hasattr(a.telemetry_log, name):
                old = getattr(a.telemetry_log, name)
                setattr(a.telemetry_log, name, list(old[-3:]) if keep else [])

        actions = [
            lambda: replace_column(keep=True),
            lambda: replace_column(keep=False),
            lambda: a.set_feedback_items(rng.sample(list(Items)[:12], rng.randint(0, 4))),
            lambda: setattr(a, "_feedback_rate_divider", rng.randint(0, 4)),
            lambda: a.change_position_setpoint(rng.uniform(-1, 1)),
            lambda: a.change_load(rng.uniform(-0.2, 0.2)),
            lambda: setattr(a, "telemetry_log", vv.VirtualActuatorLog()),
            lambda: a.set_feedback_callback(Callback()),
            lambda: setattr(a, "_latest_feedback", {Items.SPEED_FB: Noisy(2.0)}),
            lambda: a.set_actuator_from_paths(*other),
            lambda: (a.disconnect(), a.connect()),
            lambda: a.change_mode(rng.choice(list(Mode))),
        ]

        class Noisy(float):
            def __del__(self):
                events.append(("freed", a._simulation_step_count))

        class Callback:
            def __init__(self):
                self.finaliser = rng.choice(actions) if rng.random() < 0.5 else None

            def __call__(self, address, values):
                events.append((a._simulation_step_count, snap(values)))
                if rng.random() < 0.08:
                    rng.choice(actions)()
                if rng.random() < 0.01:
                    raise LookupError("from the callback")

            def __del__(self):
                if self.finaliser:
                    self.finaliser()

        a.set_feedback_items([Items.SPEED_FB, Items.ENCODER_INT])
        a.set_feedback_rate(20000)
        a.set_feedback_callback(Callback())
        results = []
        for _ in range(6):
            try:
                results.append(snap(a.step(steps=rng.randint(1, 120))))
            except (LookupError, RuntimeError) as e:
                results.append(repr(e))
                a.connect()
        a.set_feedback_callback(None)
        gc.collect()
        return results, events

    return scenario


@pytest.mark.parametrize("seed", range(12))
def test_random_runs_native_and_plain_agree(seed):
    native, plain = (outcome(make(reference_twin.FULL, plain), scripted_run(seed)) for plain in (False, True))
    assert native == plain


# ---- other threads during a long call --------------------------------------------------------


@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
@pytest.mark.parametrize("feedback", ["none", "items", "C-callback"])
def test_a_long_call_lets_other_threads_run(plain, feedback):
    a = make(reference_twin.FULL, plain)
    if feedback != "none":
        a.set_feedback_items([Items.SPEED_FB, Items.TORQUE_FB])
    if feedback == "C-callback":
        received = {}
        a.set_feedback_rate(20000)
        a.set_feedback_callback(received.__setitem__)  # runs no Python code
    a.step()
    pause = heartbeat.longest_pause(lambda: a.step(steps=20_000 if plain else 100_000))
    assert pause < 0.05


@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
def test_a_growing_log_lets_other_threads_run_after_the_process_freed_a_large_block(plain):
    # In such a process a column may be copied whenever it grows: past a
    # million ticks, 65 copies at one tick stalled the other threads for 110
    # to 390 ms here. Growing one column of some 8 MB takes 8 ms, and up to
    # 40 ms when the machine is slow to hand out fresh pages (60 ms with the
    # sanitizers).
    figures = long_run.run(*reference_twin.require(reference_twin.FULL), freed=True, plain=plain,
                           ticks=120_000 if plain else long_run.MINUTE)
    assert (figures["columns"], figures["one_length"]) == (65, True) and figures["ticks"] >= 1_000_000
    assert figures["pause"] < 0.1
