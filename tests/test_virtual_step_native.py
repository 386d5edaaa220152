"""step() on the reference twin: the native tick loop against the plain ticks.

Two private copies of the same model run the same scenario; one actuator
shadows `_emit_callback` on the instance with its own bound method (the same
behaviour), which makes every tick take the plain path. Telemetry, returned
snapshots, callback arguments and counters must agree exactly.
"""

import dataclasses
import math
import os
import signal
import struct
import threading

import pytest
from support import reference_twin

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
    return {f.name: [bits(v) for v in getattr(a.telemetry_log, f.name)] if isinstance(getattr(a.telemetry_log, f.name), list)
            else bits(getattr(a.telemetry_log, f.name)) for f in dataclasses.fields(a.telemetry_log)}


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
