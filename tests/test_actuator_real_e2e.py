"""Hardware actuators end to end: VlxOverUsb on a pseudo-terminal, the emulated
adapter and actuators on the other end (support.emulator, support.actuator_emulator)."""

import os
import signal
import struct
import subprocess
import sys
import threading

import pytest
from support.actuator_emulator import EmulatedActuator, add_bus
from support.emulator_fixtures import emulator  # noqa: F401, F811
from support.waiting import wait_until

from vlx_api.velmor_actuator_real import VelmorActuatorReal, VelmorActuatorScannerReal
from vlx_api.vlx_over_usb import VlxOverUsb

I = VelmorActuatorReal.VLX_Items
P = VelmorActuatorReal.VLX_Parameters
Mode = VelmorActuatorReal.Mode
Rates = VelmorActuatorReal.Rates


def f32(*values):
    return bytes(struct.pack(f"<{len(values)}f", *values))


@pytest.fixture
def transport(emulator):
    t = VlxOverUsb(emulator.port)
    yield t
    emulator.close()  # unplugged first: the reader ends at once instead of at its read time-out
    t.close()
    if t._polling_thread is not None:
        t._polling_thread.join(2.0)


@pytest.fixture
def device(emulator):
    return emulator.add(EmulatedActuator(16, model_code=2, firmware_word=0x1083))


@pytest.fixture
def act(transport, device):
    a = VelmorActuatorReal(transport, 16)
    assert a.connect() is True
    return a


def test_connect_reads_model_and_version(act, device):
    assert (act.connected, act.model, act.version) == (True, "TARN_XL", "2.2.3")
    assert device.commands_with(64) == [bytes([64])]


def test_mode_change_then_setpoints(act, device, emulator):
    act.change_torque_setpoint(1.5, id_Kp=2.0, iq_Ki=0.5)
    act.change_torque_setpoint(-1.0)
    act.set_can_high_speed(True)
    act.change_speed_setpoint(3.0)
    emulator.wait_frames(7, address=16)
    frames = emulator.frames_for(16)[1:]
    nan = bytes([0, 0, 0xC0, 0x7F])
    assert [f.payload for f in frames] == [
        bytes([3, 5]),
        bytes([17]) + f32(1.5, 2.0) + nan * 2 + f32(0.5),
        bytes([17]) + f32(-1.0) + nan * 4,
        bytes([11, 133]) + f32(1.0),
        bytes([3, 6]),
        bytes([18]) + f32(3.0) + nan * 4,
    ]
    assert [(f.priority_bit, f.high_speed_bit) for f in frames] == [(0, 0)] * 5 + [(0, 1)]
    assert device.mode == 6 and device.parameters[49] == 3.0
    assert act.get_mode() is Mode.SPEED


def test_parameters_round_trip(act, device):
    act.set_parameters({P.K_DAMPING: 4.5, P.LIM_TORQUE: 12.0, P.INVERT_FLAG: 1})
    everything = act.get_parameters_all()
    assert set(everything) == set(P)
    assert everything[P.K_DAMPING] == 4.5 and everything[P.LIM_TORQUE] == 12.0 and everything[P.INVERT_FLAG] == 1.0
    assert everything[P.FIRMWARE_VERSION] == 0x1083 and everything[P.SERIAL_NUMBER] == 0x1234
    assert everything[P.MODE] is Mode.SPEED and act.get_mode() is Mode.SPEED
    assert [len(c) - 1 for c in device.commands_with(12)] == [9, 9, 9, 4]


def test_unknown_parameter_does_not_stall_reads(act, device, caplog):
    device.extra_parameters = [(200, f32(1.0))]
    assert act.get_parameters([P.K_STIFFNESS], timeout=2.0) == {P.K_STIFFNESS: pytest.approx(0.2)}
    assert "Unknown parameter code 0xC8" in caplog.messages


def test_item_query(act, device):
    device.items = {70: 2.5, 74: -3, 99: 0x80000001}
    got = act.get_items_blocking([I.IA, I.TORQUE_SENS_RAW, I.ERROR_BITS])
    assert got == {I.IA: 2.5, I.TORQUE_SENS_RAW: -3, I.ERROR_BITS: 0x80000001}
    assert act.get_feedback() == {}


def test_feedback_stream_at_a_rate(act, device):
    frames = []
    done = threading.Event()

    def on_feedback(address, values):
        frames.append((address, values))
        if len(frames) >= 20:
            done.set()

    device.items = {69: lambda n: float(n)}
    act.set_feedback_callback(on_feedback)
    act.set_feedback_items([I.SPEED_FB, I.POSITION_FB])
    act.set_feedback_rate(Rates.RATE_200HZ)
    assert done.wait(5.0)
    act.set_feedback_rate(Rates.DISABLED)
    assert wait_until(lambda: device.divider == 0 and device._stream_thread is None)
    assert device.commands_with(6)[0] == bytes([6, 100, 0, 0, 0])
    assert all(address == 16 and list(values) == [I.SPEED_FB, I.POSITION_FB] for address, values in frames)
    speeds = [values[I.SPEED_FB] for _, values in frames]
    assert speeds == sorted(speeds) and len(set(speeds)) == len(speeds)
    latest = act.get_feedback()
    assert latest[I.POSITION_FB] == 1.25 and latest[I.SPEED_FB] >= speeds[-1]


def test_feedback_callback_commands_from_the_reader_thread(act, device):
    """A feedback callback may send commands (it must not wait for replies)."""
    sent = threading.Event()

    def on_feedback(address, values):
        if not sent.is_set():
            act.blink()
            sent.set()

    act.set_feedback_callback(on_feedback)
    act.set_feedback_items([I.SPEED_FB])
    act.set_feedback_rate(100)
    assert sent.wait(3.0) and wait_until(lambda: device.blinks == 1)
    act.set_feedback_rate(0)


def test_error_word_stops_the_actuator_from_the_reader_thread(act, device, caplog):
    act.start()
    assert wait_until(lambda: device.enabled)
    device.send_errors(1 << 16 | 1)
    assert wait_until(lambda: not device.enabled)
    assert wait_until(lambda: len(caplog.records) == 3)
    assert caplog.messages == [
        "Actuator 0x010 Error code: 0 - Overtemperature",
        "Actuator 0x010 Error code: 16 - Current maximum",
        "Actuator 0x010 Stopping actuator (use set_error_callback to change this behavior)",
    ]
    # The reader thread is not stuck: queries still work.
    assert act.get_parameters([P.MODE])[P.MODE] is Mode.SPEED


def test_user_error_callback_gets_the_words(act, device):
    got = []
    act.set_error_callback(lambda address, errors: got.append((address, errors)))
    device.send_errors(0x80000000)
    device.send_errors(1 << 1)  # no described bit: no call
    device.send_errors(1 << 5)
    assert wait_until(lambda: len(got) == 2)
    assert got == [(16, {31: "External encoder error"}), (16, {5: "VBUS out of range"})]


def test_address_change(act, device, emulator, transport):
    act.change_address(32)
    assert wait_until(lambda: device.address == 32)
    assert act.address == 32 and emulator.devices.get(32) is device
    assert act.get_parameters([P.VLX_ADDRESS])[P.VLX_ADDRESS] == 32.0
    assert act.connect() is True
    device.send_errors(1 << 20 | 1 << 16)
    assert wait_until(lambda: len(device.commands_with(2)) == 1)
    act.disconnect()
    assert transport._callbacks == {}


def test_factory_restore(act, device):
    act.set_parameters({P.K_DAMPING: 9.0})
    act.set_feedback_items([I.SPEED_FB])
    act.set_feedback_rate(Rates.RATE_100HZ)
    act.change_mode(Mode.POSITION)
    act.restore_factory_parameters(settle_time=0.05)
    assert wait_until(lambda: device.divider == 0 and device.parameters[1] == 0.1)
    assert act._current_mode is None and act._parameters == {} and act.get_feedback() == {}
    assert [c[0] for c in device.commands][-3:] == [2, 6, 194]
    assert act.get_parameters([P.K_DAMPING])[P.K_DAMPING] == pytest.approx(0.1)
    assert act.get_mode() is Mode.SPEED


def test_two_actuators_on_one_transport(transport, emulator):
    add_bus(emulator, {16: dict(model_code=1), 17: dict(model_code=9)})
    a, b = VelmorActuatorReal(transport, 16), VelmorActuatorReal(transport, 17)
    assert a.connect() and b.connect()
    assert (a.model, b.model) == ("TARN_L", "TARN_S")
    a.change_position_setpoint(1.0)
    b.change_torque_setpoint(2.0)
    assert wait_until(lambda: emulator.devices[16].mode == 7 and emulator.devices[17].mode == 5)
    a.disconnect()
    b.disconnect()
    assert transport._callbacks == {}


def test_disconnect_then_connect_again(act, device, transport):
    act.disconnect()
    assert act.connected is False and 16 not in transport._callbacks
    assert wait_until(lambda: len(device.commands_with(2)) == 1)
    assert act.connect() is True and act.get_parameters([P.MODE])


def test_no_answer(transport, emulator):
    emulator.add(EmulatedActuator(16, answer=False))
    a = VelmorActuatorReal(transport, 16)
    assert a.connect(timeout=0.1) is False
    assert a.get_parameters([P.MODE], timeout=0.05) == {}
    assert a.get_items_blocking([I.IA], timeout=0.05) == {}
    assert a.get_mode() is Mode.SPEED


# ---- the bus scanner --------------------------------------------------------------------


def test_scan_an_emulated_bus(transport, emulator, capsys):
    add_bus(emulator, {16: dict(model_code=1, firmware_word=0x0841), 18: dict(model_code=10, firmware_word=0x1083)})
    scanner = VelmorActuatorScannerReal(transport)
    assert scanner.is_connected
    assert scanner.scan(16, 20) == [16, 18]
    assert capsys.readouterr().out == (
        f"CAN_ADAPTER version 1.1.1 connected at port '{emulator.port}'\n"
        "Device found: address 0x10 (16)\tmodel TARN_L\tfirmware version 1.1.1\n"
        "Device found: address 0x12 (18)\tmodel TARN_M\tfirmware version 2.2.3\n"
    )
    assert list(transport._callbacks) == [0] and scanner.address == 20
    assert [f.address for f in emulator.frames if f.payload == b"\x40"] == [0, 16, 17, 18, 19, 20]


def test_a_scan_over_a_streaming_actuator_leaves_it_listening(transport, emulator, capsys):
    device = emulator.add(EmulatedActuator(16))
    act = VelmorActuatorReal(transport, 16)
    assert act.connect()
    speeds = []
    act.set_feedback_callback(lambda address, values: speeds.append(values[I.SPEED_FB]))
    device.items = {69: lambda n: float(n)}
    act.set_feedback_items([I.SPEED_FB])
    act.set_feedback_rate(Rates.RATE_1KHZ)
    assert wait_until(lambda: len(speeds) >= 5)
    registration = transport._callbacks[16]

    scanner = VelmorActuatorScannerReal(transport)
    assert scanner.scan(15, 17) == [16]
    assert capsys.readouterr().out == (
        f"CAN_ADAPTER version 1.1.1 connected at port '{emulator.port}'\n"
        "Device found: address 0x10 (16)\tmodel TARN_L\tfirmware version 1.1.1\n"
    )
    assert transport._callbacks[16] is registration and sorted(transport._callbacks) == [0, 16]
    after_scan = device.frames_streamed
    assert wait_until(lambda: len(speeds) >= after_scan + 5)

    act.set_feedback_rate(Rates.DISABLED)
    assert wait_until(lambda: device.divider == 0 and device._stream_thread is None)
    assert wait_until(lambda: len(speeds) == device.frames_streamed)
    # Every streamed frame reached the actuator, those during the probe of 16 included.
    assert speeds == [float(n) for n in range(1, device.frames_streamed + 1)]


@pytest.mark.parametrize("thread", ["main", "reader"])
def test_scan_ctrl_c(transport, emulator, capsys, default_sigint, thread):
    """Ctrl-C reaches whichever thread the kernel picks, the reader's too."""
    add_bus(emulator, {16: {}, 25: {}})
    target = {"main": threading.main_thread(), "reader": transport._polling_thread}[thread].ident

    def interrupt(frame):
        signal.pthread_kill(target, signal.SIGINT)

    emulator.on(30, interrupt)
    scanner = VelmorActuatorScannerReal(transport)
    capsys.readouterr()
    try:
        found = scanner.scan(16, 40)
    except KeyboardInterrupt:  # handled only after the sweep: fail the test, not the test run
        pytest.fail("the Ctrl-C outlived the sweep")
    assert found == [16, 25]
    assert capsys.readouterr().out.count("Device found") == 2
    assert 30 in transport._callbacks and not any(a in transport._callbacks for a in (16, 25, 31))


def test_scanner_on_an_actuator_plugged_in_directly(transport, emulator, capsys):
    emulator.add(EmulatedActuator(0, model_code=4))
    scanner = VelmorActuatorScannerReal(transport)
    assert capsys.readouterr().out == f"BRAE_5 connected via USB at port '{emulator.port}'\n"
    assert not scanner.is_connected and not transport.is_connected
    assert scanner.scan() == []


def test_scanner_without_an_answer(transport, emulator, capsys):
    emulator.remove(0)
    scanner = VelmorActuatorScannerReal(transport)
    assert capsys.readouterr().out == f"Device at port '{emulator.port}' not responding\n"
    assert transport.is_connected and not scanner.is_connected


# ---- interpreter exit while the reader thread decodes ---------------------------------------

EXIT_SCRIPT = r"""
import logging, struct, sys, threading, time
sys.path.insert(0, {tests!r})
from support.emulator import AdapterEmulator, encode_frame
from vlx_api.velmor_actuator_real import VelmorActuatorReal
from vlx_api.vlx_over_usb import VlxOverUsb

emu = AdapterEmulator()
t = VlxOverUsb(emu.port)
a = VelmorActuatorReal(t, 16)
count = [0]
a.set_feedback_callback(lambda address, values: count.__setitem__(0, count[0] + 1))
log = logging.getLogger("user")
if {stop}:
    # An error callback that stops the actuator: a send from the reader thread.
    a.set_error_callback(lambda address, errors: (log.warning("errors %s", errors), a.stop()))
else:
    a.set_error_callback(lambda address, errors: log.warning("errors %s", errors))
errors = encode_frame(16, [130, 1, 0, 0, 0])
feedback = encode_frame(16, [b for code in range(65, 75) for b in (code, *struct.pack("<f", 1.0))])
burst = (feedback * 20 + errors) * 5
threading.Thread(target=lambda: [None for _ in iter(lambda: emu.inject(burst), False)], daemon=True).start()
deadline = time.monotonic() + 10
while count[0] < 3000 and time.monotonic() < deadline:
    time.sleep(0.01)
print(count[0] >= 3000)
"""


@pytest.mark.parametrize("stop", [False, True], ids=["callbacks", "callbacks-that-send"])
def test_interpreter_exit_while_decoding(tmp_path, stop):
    tests = os.path.dirname(__file__)
    expected = ("errors {0: 'Overtemperature'}",)
    for _ in range(3):
        proc = subprocess.run(
            [sys.executable, "-c", EXIT_SCRIPT.format(tests=tests, stop=stop)],
            capture_output=True, text=True, timeout=60, cwd=tmp_path,
        )
        assert (proc.returncode, proc.stdout.strip()) == (0, "True"), proc.stderr[-2000:]
        assert all(line.startswith(expected) for line in proc.stderr.splitlines()), proc.stderr[-2000:]
