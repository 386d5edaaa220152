"""USB transport on a pseudo-terminal adapter emulator, through real pyserial ports."""

import logging
import os
import subprocess
import sys
import threading
import time

import pytest
import serial
import serial.serialposix
from support.emulator import Adapter, AdapterEmulator, encode_frame
from support.emulator_fixtures import emulator  # noqa: F401, F811
from support.waiting import wait_until

from vlx_api.vlx_over_usb import VlxOverUsb

SENTINEL = 16382


class PlainSerial(serial.serialposix.Serial):
    """A pyserial port whose read() is not pyserial's own: the transport reads
    it through read(), with exactly pyserial's results."""

    def read(self, size=1):
        return serial.serialposix.Serial.read(self, size)


@pytest.fixture
def transports():
    made = []
    yield made
    for t in made:
        t.close()
        if t._polling_thread is not None:
            t._polling_thread.join(2.0)


def test_frames_on_the_wire(emulator, transports):
    t = VlxOverUsb(emulator.port)
    transports.append(t)
    assert t.is_connected and type(t._ser) is serial.Serial
    assert t._send_VLX(16, [64]) is True
    assert t._send_VLX(16, [64], priority=False, can_high_speed=True) is True
    assert t._send_VLX(300, list(range(59))) is True
    frames = emulator.wait_frames(3)
    assert [f.raw for f in frames] == [
        bytes.fromhex("FE 10 00 01 40 FD"),
        bytes.fromhex("FE 10 C0 01 40 FD"),
        encode_frame(300, range(59)),
    ]
    assert len(frames[2].raw) == 64 and not emulator.parser.garbage


def test_adapter_beacon_and_bootloader(emulator, transports):
    got = []
    t = VlxOverUsb(emulator.port)
    transports.append(t)
    t.set_callback(0, lambda *a: got.append(a))
    t._send_VLX(0, [64])
    assert wait_until(lambda: got)
    assert got == [(0, [128, 5, 0, 0x41, 0x08], 0)]
    t.enter_bootloader()
    assert emulator.adapter.bootloader_requested.is_set()
    assert emulator.frames_for(0)[-1].raw == bytes.fromhex("FE 00 00 01 C1 FD")
    assert not t.is_connected
    assert wait_until(lambda: not t._polling_thread.is_alive()) and not t._ser.is_open


def test_unplug_and_reconnect(emulator, transports, caplog):
    got = []
    t = VlxOverUsb(emulator.port)
    transports.append(t)
    t.set_callback(16, lambda *a: got.append(a))
    emulator.send(16, [1])
    assert wait_until(lambda: got)
    emulator.unplug()
    assert wait_until(lambda: not t._polling_thread.is_alive())
    assert not t.is_connected and not t._ser.is_open and caplog.records == []
    # The vanished device cannot be opened again.
    with caplog.at_level(logging.ERROR):
        assert t.connect() is False
    assert caplog.records[0].getMessage().startswith(f"Couldn't connect to port {emulator.port}: ")
    # Plugged in again (a new device path): the registrations are still there.
    with AdapterEmulator() as again:
        assert t.connect(again.port) is True
        again.send(16, [2])
        assert wait_until(lambda: len(got) == 2)
        assert got == [(16, [1], 0), (16, [2], 0)]
        t.close()
        assert wait_until(lambda: not t._polling_thread.is_alive())


def test_disconnect_on_quiet_link(emulator):
    t = VlxOverUsb(emulator.port)
    time.sleep(0.1)
    t.disconnect()
    assert not t.is_connected
    assert wait_until(lambda: not t._polling_thread.is_alive(), 2.0)
    assert not t._ser.is_open


@pytest.mark.parametrize("port_class", [serial.Serial, PlainSerial], ids=["native", "plain"])
@pytest.mark.parametrize("end", ["close", "disconnect"])
def test_closing_wakes_the_reader_at_once(emulator, monkeypatch, port_class, end):
    monkeypatch.setattr(serial, "Serial", port_class)
    t = VlxOverUsb(emulator.port)
    time.sleep(0.1)  # the reader waits in a read with most of its 0.8 s time-out left
    start = time.monotonic()
    getattr(t, end)()
    took = time.monotonic() - start
    # Returned once the reader had closed the port, long before the time-out.
    assert not t._polling_thread.is_alive() and not t._ser.is_open
    assert took < 0.3


def test_port_closed_by_another_thread(emulator):
    t = VlxOverUsb(emulator.port)
    t._ser.cancel_read()  # ends the current read early; the reader carries on
    time.sleep(0.05)
    assert t._polling_thread.is_alive()
    t._ser.close()
    assert wait_until(lambda: not t._polling_thread.is_alive())
    assert not t.is_connected


# ---------------------------------------------------------------------------
# Native read path against the plain one


def _stream():
    """(bytes, pause after) pieces and the calls they must produce."""
    ping = encode_frame(16, [64])
    split1 = encode_frame(16, [9, 9, 9])
    split2 = encode_frame(16, [1, 2, 3, 4])
    pieces = [
        (ping + encode_frame(0, [1, 2, 3], 1) + encode_frame(17, [5]) + encode_frame(16, [])
         + encode_frame(16, range(59)) + encode_frame(16, [64], 1, 1), 0.05),
        (b"\x00\x11" + ping + ping, 0.05),  # in sync: the first frame is lost
        (bytes.fromhex("FE 10 00 3C") + encode_frame(16, [7]), 0.05),  # length 60
        # A callback that raises: the reader hunts from right after its frame.
        (encode_frame(16, [99]) + b"\x00" + encode_frame(16, [13]), 0.05),
        (encode_frame(16, [40], trailer=0xFC) + encode_frame(16, [8]), 0.05),
        (split1[:2], 0.2), (split1[2:], 0.05),  # gaps within the read time-out
        (split2[:6], 0.3), (split2[6:], 0.9),  # then a quiet link: hunting
        (b"\x00\x11" + encode_frame(16, [10]), 0.05),
        (b"\xfe\x10", 0.9),  # a header cut short by the read time-out
        (encode_frame(SENTINEL, [0]), 0),
    ]
    expected = [
        (16, [64], 0), (0, [1, 2, 3], 1), (16, [], 0), (16, list(range(59)), 0), (16, [64], 1),
        (16, [64], 0), (16, [7], 0), (16, [99], 0), (16, [13], 0), (16, [8], 0), (16, [9, 9, 9], 0), (16, [1, 2, 3, 4], 0),
        (16, [10], 0), (SENTINEL, [0], 0),
    ]
    return pieces, expected


class Routed(VlxOverUsb):
    """Replaces the methods the reader calls on every frame, so it goes
    through the attributes instead of straight to its own code."""

    @property
    def is_connected(self):
        return VlxOverUsb.is_connected.fget(self)

    def _process_pkt(self, address, pkt, priority_bit):
        assert type(pkt) is bytes
        return VlxOverUsb._process_pkt(self, address, pkt, priority_bit)


def _run_stream(monkeypatch, port_class, transport_class=VlxOverUsb):
    monkeypatch.setattr(serial, "Serial", port_class)
    pyserial_reads = []
    own_read = serial.serialposix.Serial.read.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is own_read:
            pyserial_reads.append(threading.get_ident())

    pieces, _ = _stream()
    with AdapterEmulator() as emu:
        got = []
        t = transport_class(emu.port, connect_on_init=False)

        def record(*args):
            got.append(args)
            if args[1] == [99]:
                raise ValueError("callback failed")

        for address in (0, 16, SENTINEL):
            t.set_callback(address, record)
        threading.setprofile(profile)
        try:
            assert t.connect()
        finally:
            threading.setprofile(None)
        for data, pause in pieces:
            emu.inject(data)
            time.sleep(pause)
        assert wait_until(lambda: got and got[-1][0] == SENTINEL)
        reader = t._polling_thread.ident
        emu.unplug()
        assert wait_until(lambda: not t._polling_thread.is_alive())
    return got, reader in pyserial_reads


def test_native_and_plain_paths_agree(monkeypatch, caplog):
    native, native_used_read = _run_stream(monkeypatch, serial.Serial)
    plain, plain_used_read = _run_stream(monkeypatch, PlainSerial)
    routed, _ = _run_stream(monkeypatch, serial.Serial, Routed)
    _, expected = _stream()
    assert native == plain == routed == expected
    # The genuine port was read natively; the other one through read().
    assert (native_used_read, plain_used_read) == (False, True)
    assert [r.getMessage() for r in caplog.records] == ["Error in polling thread: callback failed"] * 3


@pytest.mark.parametrize("port_class", [serial.Serial, PlainSerial], ids=["native", "plain"])
def test_frames_after_disconnect_in_callback_are_not_delivered(monkeypatch, port_class):
    monkeypatch.setattr(serial, "Serial", port_class)
    got, errors = [], []
    with AdapterEmulator() as emu:
        t = VlxOverUsb(emu.port)

        def record(*args):
            got.append(args)
            if args[1] == [2]:
                try:
                    t.disconnect()
                except RuntimeError as e:
                    errors.append(str(e))

        t.set_callback(16, record)
        emu.inject(b"".join(encode_frame(16, [i]) for i in range(1, 6)))
        assert wait_until(lambda: not t._polling_thread.is_alive())
    assert got == [(16, [1], 0), (16, [2], 0)]
    assert errors == ["cannot join current thread"] and not t._ser.is_open


# ---------------------------------------------------------------------------
# Interpreter exit with the reader thread alive

EXIT_SCRIPT = r"""
import sys, threading, time
sys.path.insert(0, {tests!r})
import serial, serial.serialposix
from support.emulator import AdapterEmulator, encode_frame
from vlx_api.vlx_over_usb import VlxOverUsb

mode = {mode!r}
if mode == "plain":
    class PlainSerial(serial.serialposix.Serial):
        def read(self, size=1):
            return serial.serialposix.Serial.read(self, size)
    serial.Serial = PlainSerial
emu = AdapterEmulator()
t = VlxOverUsb(emu.port)
count = [0]

def on_frame(address, payload, priority_bit):
    count[0] += 1
    if mode == "slow callback":
        time.sleep(0.01)

t.set_callback(16, on_frame)
if mode != "quiet":
    burst = encode_frame(16, [1] * 20) * 50
    threading.Thread(target=lambda: [None for _ in iter(lambda: emu.inject(burst), False)], daemon=True).start()
    deadline = time.monotonic() + 10
    while count[0] < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    print(count[0] >= 20)
else:
    time.sleep(0.05)
    print(True)
"""


@pytest.mark.parametrize("mode", ["busy", "quiet", "plain", "slow callback"])
def test_interpreter_exit_with_reader_running(mode, tmp_path):
    """The process ends cleanly with the reader thread alive in any state."""
    tests = os.path.dirname(__file__)
    for _ in range(5 if mode == "busy" else 2):
        proc = subprocess.run(
            [sys.executable, "-c", EXIT_SCRIPT.format(tests=tests, mode=mode)],
            capture_output=True,
            text=True,
            timeout=60,
            cwd=tmp_path,
        )
        assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "True", "")


class PlainWriteSerial(serial.serialposix.Serial):
    """A pyserial port whose write() is not pyserial's own: the transport
    writes through write(), so pyserial's own code does the work."""

    def write(self, data):
        return serial.serialposix.Serial.write(self, data)


@pytest.mark.parametrize("port_class", [serial.Serial, PlainWriteSerial])
def test_native_write_matches_pyserial_write(port_class, monkeypatch):
    """The same sends through the native write and through pyserial's write():
    the same bytes on the wire, the same results, the same exceptions."""
    import pty
    import tty

    master, slave = pty.openpty()
    tty.setraw(master)
    monkeypatch.setattr(serial, "Serial", port_class)
    t = VlxOverUsb(os.ttyname(slave), connect_on_init=False)
    t._ser = port_class()
    t._ser.port = os.ttyname(slave)
    t._ser.open()
    pyserial_writes = []
    code = serial.serialposix.Serial.write.__code__
    sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code is code and pyserial_writes.append(1))
    try:
        frames = [([64], {}), ([0xC1] * 59, {"priority": False}), ([1, 2, 3], {"can_high_speed": True})]
        results = [t._send_VLX(16382, payload, **kw) for payload, kw in frames]
        sys.setprofile(None)
        wire = b""
        while len(wire) < 6 + 64 + 8:
            wire += os.read(master, 1024)
        os.close(master)  # unplugged: the next write fails
        with pytest.raises(serial.SerialException) as failed:
            for _ in range(100):
                t._send_VLX(16, [64])
        t._ser.close()
        closed = t._send_VLX(16, [64])
    finally:
        sys.setprofile(None)
        t._ser.close()
        os.close(slave)
    assert len(pyserial_writes) == (0 if port_class is serial.serialposix.Serial else 3)
    assert results == [True, True, True] and closed is False
    assert wire == (bytes.fromhex("FE FE 3F 01 40 FD") + bytes.fromhex("FE FE BF 3B") + b"\xc1" * 59 + b"\xfd"
                    + bytes.fromhex("FE FE 7F 03 01 02 03 FD"))
    assert str(failed.value) == "write failed: [Errno 5] Input/output error"


def _forwarding(original, calls):
    def replacement(self, *args):
        calls.append(args)
        return original(self, *args)

    return replacement


@pytest.mark.parametrize(
    "owner, name",
    [
        (VlxOverUsb, "_process_pkt"),
        (VlxOverUsb, "is_connected"),
        (serial.serialposix.Serial, "read"),
        (serial.serialposix.Serial, "write"),
    ],
)
def test_methods_replaced_on_the_class_are_called(emulator, monkeypatch, owner, name):
    """Monkeypatching a method on the class (as unittest.mock.patch.object
    does) takes effect on the reader and the writer, fast paths included."""
    calls = []
    original = vars(owner)[name]
    if isinstance(original, property):
        monkeypatch.setattr(owner, name, property(lambda self: calls.append(()) or original.fget(self)))
    else:
        monkeypatch.setattr(owner, name, _forwarding(original, calls))
    t = VlxOverUsb(emulator.port)
    got = []
    t.set_callback(16, lambda *args: got.append(args))
    try:
        assert t._send_VLX(16, [64]) is True
        assert emulator.wait_frames(1, address=16)
        emulator.inject(encode_frame(16, [1]) + encode_frame(16, [2]))
        assert wait_until(lambda: len(got) == 2)
        assert calls
    finally:
        t.close()
        t._polling_thread.join(2.0)
    assert got == [(16, [1], 0), (16, [2], 0)]
