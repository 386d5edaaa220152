"""USB transport against the fake serial port: writer, reader loop, lifecycle, discovery."""

import logging
import pathlib
import threading
import time
import types
import warnings

import pytest
import serial
import serial.tools.list_ports
from serial.serialutil import PortNotOpenError, SerialException, SerialTimeoutException
from support.emulator import encode_frame
from support.fake_serial import LATER, TIMEOUT, FakeSerial
from support.waiting import wait_until

from vlx_api import vlx_over_usb
from vlx_api.vlx_over_usb import VLX_over_USB, VlxOverUsb

MODULE_LOGGER = "vlx_api.vlx_over_usb"
PING16 = bytes.fromhex("FE 10 00 01 40 FD")


class Recorder:
    """A receive callback that records its calls."""

    def __init__(self, action=None):
        self.calls = []
        self.action = action

    def __call__(self, address, payload, priority_bit):
        self.calls.append((address, payload, priority_bit))
        if self.action is not None:
            self.action(address, payload, priority_bit)

    def wait(self, n, timeout=3.0):
        return wait_until(lambda: len(self.calls) >= n, timeout)


@pytest.fixture
def fake_cls(monkeypatch):
    made = []

    class Fake(FakeSerial):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    Fake.made = made
    monkeypatch.setattr(serial, "Serial", Fake)
    return Fake


def _port(device, vid, pid):
    return types.SimpleNamespace(device=device, vid=vid, pid=pid)


@pytest.fixture
def ports(monkeypatch):
    """Sets what comports() reports."""
    listing = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: list(listing))
    return listing


@pytest.fixture
def make_transport(fake_cls):
    made = []

    def make(*script, callbacks=None, logger=None):
        t = VlxOverUsb("/dev/fake0", connect_on_init=False, logger=logger)
        t._ser.feed(LATER, *script)
        for address, cb in (callbacks or {}).items():
            t.set_callback(address, cb)
        assert t.connect() is True
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()
        if t._polling_thread is not None:
            t._polling_thread.join(2.0)
            assert not t._polling_thread.is_alive()


def ended(t):
    return wait_until(lambda: not t._polling_thread.is_alive())


# ---------------------------------------------------------------------------
# Send path


@pytest.fixture
def open_transport(fake_cls):
    t = VlxOverUsb("/dev/fake0", connect_on_init=False)
    t._ser.port = "/dev/fake0"
    t._ser.open()
    return t


@pytest.mark.parametrize(
    "args, kwargs, wire",
    [
        ((16, [64]), {}, "FE 10 00 01 40 FD"),
        ((16382, [64]), {}, "FE FE 3F 01 40 FD"),
        ((16, [64]), {"priority": False}, "FE 10 80 01 40 FD"),
        ((16, [64]), {"can_high_speed": True}, "FE 10 40 01 40 FD"),
        ((16, [64]), {"priority": 0, "can_high_speed": "yes"}, "FE 10 C0 01 40 FD"),
        ((0, [0xC1]), {}, "FE 00 00 01 C1 FD"),
        ((16.7, [64]), {}, "FE 10 00 01 40 FD"),
        ((16, [254, 253, 0, 255]), {}, "FE 10 00 04 FE FD 00 FF FD"),
    ],
)
def test_send_writes_one_frame(open_transport, args, kwargs, wire):
    assert open_transport._send_VLX(*args, **kwargs) is True
    assert open_transport._ser.writes == [bytes.fromhex(wire)]


def test_send_largest_payload(open_transport):
    assert open_transport._send_VLX(16, list(range(59))) is True
    (frame,) = open_transport._ser.writes
    assert len(frame) == 64 and frame[3] == 59 and frame[4:63] == bytes(range(59)) and frame[-1] == 0xFD


@pytest.mark.parametrize(
    "address, data, level, message",
    [
        (16, [0] * 60, logging.WARNING, "Invalid payload length for address 16 - len 60"),
        (16, [], logging.WARNING, "Invalid payload length for address 16 - len 0"),
        (16383, [64], logging.ERROR, "Invalid VLX ID: 16383"),
        (-1, [64], logging.ERROR, "Invalid VLX ID: -1"),
        (16383, [], logging.ERROR, "Invalid VLX ID: 16383"),
    ],
)
def test_send_refused(open_transport, caplog, address, data, level, message):
    with caplog.at_level(logging.DEBUG):
        assert open_transport._send_VLX(address, data) is False
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(level, message)]
    assert open_transport._ser.writes == []


@pytest.mark.parametrize(
    "address, data, error, text",
    [
        (16, [256], ValueError, "bytes must be in range(0, 256)"),
        (16, [-1], ValueError, "bytes must be in range(0, 256)"),
        (16, [1.5], TypeError, "'float' object cannot be interpreted as an integer"),
        (16, (64,), TypeError, "data must be list, not tuple"),
        (16, b"@", TypeError, "data must be list, not bytes"),
        (16, None, TypeError, "data must be list, not NoneType"),
        ("16", [64], TypeError, "address must be int, not str"),
    ],
)
def test_send_raises_before_writing(open_transport, caplog, address, data, error, text):
    with pytest.raises(error) as info:
        open_transport._send_VLX(address, data)
    assert str(info.value) == text
    assert open_transport._ser.writes == [] and caplog.records == []


def test_send_list_subclass_refused(open_transport):
    class L(list):
        pass

    with pytest.raises(TypeError, match="data must be list, not L"):
        open_transport._send_VLX(16, L([64]))


def test_send_on_closed_port(fake_cls, caplog):
    t = VlxOverUsb("/dev/fake0", connect_on_init=False)
    with caplog.at_level(logging.DEBUG):
        assert t._send_VLX(16, [64]) is False
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "Serial port not connected")]
    assert t._ser.calls == []


def test_send_short_write_and_write_errors(open_transport, caplog):
    ser = open_transport._ser
    ser.write_result = 3
    assert open_transport._send_VLX(16, [64]) is False
    ser.write_result = None
    ser.write_error = SerialException("write failed: [Errno 5] Input/output error")
    with pytest.raises(SerialException):
        open_transport._send_VLX(16, [64])
    assert caplog.records == []
    # A failed write changes nothing: the port is still taken as open.
    ser.write_error = None
    assert open_transport._send_VLX(16, [64]) is True


@pytest.mark.parametrize(
    "error, ends",
    [
        (SerialException("write failed: [Errno 5] Input/output error"), True),
        (PortNotOpenError(), True),
        (SerialTimeoutException("Write timeout"), False),
    ],
)
def test_a_write_refused_by_a_failed_port_ends_the_connection(make_transport, error, ends):
    t = make_transport()
    t._ser.write_error = error
    with pytest.raises(type(error)):
        t._send_VLX(16, [64])
    # At once, not when the reader meets the failure too.
    assert t.is_connected is not ends
    if ends:
        assert ended(t) and not t._ser.is_open


def test_sends_from_many_threads_never_interleave(fake_cls):
    """A port that writes a frame in several pieces, yielding in between."""
    stream = bytearray()

    class SlowPort(FakeSerial):
        def write(self, data):
            for i in range(0, len(data), 2):
                stream.extend(data[i : i + 2])
                time.sleep(0)
            return len(data)

    t = VlxOverUsb("/dev/fake0", connect_on_init=False)
    t._ser = SlowPort("/dev/fake0")
    t._ser.open()
    frames = {n: encode_frame(16 + n, list(range(n + 1, n + 12))) for n in range(6)}

    def sender(n):
        for _ in range(40):
            assert t._send_VLX(16 + n, list(range(n + 1, n + 12)))

    threads = [threading.Thread(target=sender, args=(n,)) for n in frames]
    for th in threads:
        th.start()
    for th in threads:
        th.join(10)
    size = len(frames[0])
    chunks = [bytes(stream[i : i + size]) for i in range(0, len(stream), size)]
    assert len(chunks) == 240 and set(chunks) == set(frames.values())


def test_send_lock_is_not_the_callback_table_lock(make_transport):
    """A receive callback (holding the table lock) may send."""
    results = []
    t = None

    def answer(address, payload, priority_bit):
        results.append(t._send_VLX(16, [65]))

    t = make_transport(callbacks={16: answer})
    t._ser.feed(PING16)
    assert wait_until(lambda: results == [True])
    assert t._ser.writes == [bytes.fromhex("FE 10 00 01 41 FD")]


# ---------------------------------------------------------------------------
# Reader loop


@pytest.mark.parametrize(
    "script, expected",
    [
        # In sync, one frame; an empty payload; the two flag bits.
        ([PING16], [(16, [64], 0)]),
        ([bytes.fromhex("FE 10 00 00 FD")], [(16, [], 0)]),
        ([bytes.fromhex("FE 10 80 01 40 FD")], [(16, [64], 1)]),
        ([bytes.fromhex("FE 10 40 01 40 FD")], [(16, [64], 0)]),
        # Two frames in one burst, each to its own address, in order.
        ([PING16 + encode_frame(0, [1, 2, 3], 1)], [(16, [64], 0), (0, [1, 2, 3], 1)]),
        # Hunting: stray bytes are skipped one by one.
        ([TIMEOUT, b"\x00\x11" + PING16], [(16, [64], 0)]),
        # In sync, the same input loses the frame; the next one is found.
        ([b"\x00\x11" + PING16 + PING16], [(16, [64], 0)]),
        # A length above 59 drops the header; the rest is searched byte by byte.
        ([bytes.fromhex("FE 10 00 3C") + PING16], [(16, [64], 0)]),
        # A wrong trailer drops the frame with its whole body.
        ([bytes.fromhex("FE 10 00 01 40 FC") + PING16], [(16, [64], 0)]),
        # Start bytes inside a dropped body are not searched again.
        ([bytes.fromhex("FE 10 00 06 FE 10 00 01 40 FD 00") + PING16], [(16, [64], 0)]),
        # A body cut short by a time-out is dropped.
        ([bytes.fromhex("FE 10 00 03 01"), TIMEOUT, PING16], [(16, [64], 0)]),
        # A frame to an address without a callback: nothing, and still in sync.
        ([encode_frame(17, [1]) + encode_frame(0, [2])], [(0, [2], 0)]),
        # Start and trailer values in the address word and payload need no escaping.
        ([encode_frame(16382, [254, 254, 253])], [(16382, [254, 254, 253], 0)]),
        ([encode_frame(0, [254, 253, 254] * 19 + [1, 2])], [(0, [254, 253, 254] * 19 + [1, 2], 0)]),
    ],
)
def test_reader_frames(make_transport, caplog, script, expected):
    got = Recorder()
    t = make_transport(*script, callbacks={16: got, 0: got, 16382: got})
    assert t._ser.wait_consumed()
    time.sleep(0.05)
    assert got.calls == expected
    assert caplog.records == []


def test_reader_read_pattern(make_transport):
    """4-byte header reads in sync, single bytes while hunting, then N + 1."""
    got = Recorder()
    t = make_transport(PING16, TIMEOUT, b"\x00" + encode_frame(16, [1, 2, 3]), callbacks={16: got})
    assert got.wait(2)
    assert t._ser.reads[:8] == [4, 2, 4, 1, 1, 3, 4, 4]


def test_callback_gets_a_new_list_each_time(make_transport):
    kept = []
    make_transport(PING16 + PING16, callbacks={16: lambda a, p, b: (kept.append(p), p.append(0))})
    assert wait_until(lambda: len(kept) == 2)
    assert kept == [[64, 0], [64, 0]] and kept[0] is not kept[1]


def test_callback_error_is_logged_and_reader_hunts(make_transport, caplog):
    def boom(address, payload, priority_bit):
        if payload == [1]:
            raise ValueError("bad payload 1")

    got = Recorder(boom)
    # The frame right after the failing one is read by hunting: it is found.
    make_transport(encode_frame(16, [1]) + encode_frame(16, [2]), callbacks={16: got})
    assert got.wait(2)
    assert got.calls == [(16, [1], 0), (16, [2], 0)]
    assert [(r.levelname, r.name, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "vlx_api._transport", "Error in polling thread: bad payload 1")
    ]


def test_instance_logger_is_used(make_transport, caplog):
    log = logging.getLogger("usb.test")
    make_transport(PING16, callbacks={16: Recorder(lambda *a: 1 / 0)}, logger=log)
    assert wait_until(lambda: caplog.records)
    assert caplog.records[0].name == "usb.test"
    assert caplog.records[0].getMessage() == "Error in polling thread: division by zero"


@pytest.mark.parametrize(
    "failure",
    [
        SerialException("device reports readiness to read but returned no data"),
        PortNotOpenError(),
    ],
)
def test_port_failure_ends_reader_silently(make_transport, caplog, failure):
    t = make_transport(PING16, failure, PING16, callbacks={16: Recorder()})
    assert ended(t)
    assert not t.is_connected and not t._ser.is_open
    assert t._ser.calls[-1] == ("close",)
    assert caplog.records == []
    t.disconnect()  # does nothing now


def test_keyboard_interrupt_in_callback_ends_reader(make_transport, caplog):
    def interrupt(*args):
        raise KeyboardInterrupt

    t = make_transport(PING16, callbacks={16: interrupt})
    assert ended(t)
    assert not t.is_connected and not t._ser.is_open and caplog.records == []


@pytest.mark.parametrize("exc", [SystemExit(3), GeneratorExit()])
def test_uncaught_base_exception_still_closes(make_transport, exc):
    def leave(*args):
        raise exc

    seen = []
    old_hook = threading.excepthook
    threading.excepthook = lambda args: seen.append(args.exc_type)
    try:
        t = make_transport(PING16, callbacks={16: leave})
        assert ended(t)
    finally:
        threading.excepthook = old_hook
    assert not t._polling_thread_event.is_set()
    assert not t._ser.is_open and not t.is_connected
    assert t._dispatch_thread is None
    # The transport can connect again.
    assert t.connect() is True and t.is_connected


def test_register_from_callback_is_refused(make_transport, caplog):
    """The table lock is held during a callback: changing the table from it
    raises instead of waiting for itself."""
    outcomes = []
    t = None

    def meddle(address, payload, priority_bit):
        for call in (lambda: t.set_callback(17, print), lambda: t.remove_callback(16), lambda: t.setCallback(18, print)):
            try:
                call()
            except RuntimeError as e:
                outcomes.append(str(e).split(" ")[0])
        outcomes.append(t._dispatch_thread == threading.get_ident())

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        t = make_transport(callbacks={16: meddle})
        t._ser.feed(PING16)
        assert wait_until(lambda: len(outcomes) == 4)
    assert outcomes == ["set_callback", "remove_callback", "set_callback", True]
    assert t._dispatch_thread is None
    assert set(t._callbacks) == {16}
    # Other threads still register and remove freely.
    t.set_callback(17, print)
    t.remove_callback(17)


def test_dispatch_thread_reset_when_callback_raises(make_transport):
    t = make_transport(PING16, callbacks={16: Recorder(lambda *a: 1 / 0)})
    assert t._ser.wait_consumed()
    time.sleep(0.05)
    assert t._dispatch_thread is None
    t.set_callback(16, print)  # the lock was released


def test_disconnect_from_callback_fails_instead_of_hanging(make_transport, caplog):
    errors = []
    t = None

    def stop(*args):
        try:
            t.disconnect()
        except RuntimeError as e:
            errors.append(str(e))

    t = make_transport(callbacks={16: stop})
    t._ser.feed(PING16)
    assert ended(t)
    assert errors == ["cannot join current thread"]
    assert not t.is_connected and not t._ser.is_open


def test_removed_callback_is_never_called_again(make_transport):
    got = Recorder()
    t = make_transport(callbacks={16: got})
    t._ser.feed(PING16)
    assert got.wait(1)
    t.remove_callback(16)
    t._ser.feed(PING16 * 3)
    assert t._ser.wait_consumed()
    time.sleep(0.05)
    assert len(got.calls) == 1


def test_process_pkt_direct(fake_cls):
    t = VlxOverUsb(connect_on_init=False)
    got = Recorder()
    t.set_callback(16, got)
    t._process_pkt(16, b"\x01\xfe", 1)
    t._process_pkt(17, b"\x01", 0)
    assert got.calls == [(16, [1, 254], 1)]


def test_subclass_process_pkt_is_used(fake_cls):
    seen = []

    class Mine(VlxOverUsb):
        def _process_pkt(self, address, pkt, priority_bit):
            seen.append((address, pkt, priority_bit))

    t = Mine("/dev/fake0", connect_on_init=False)
    t._ser.feed(LATER, PING16)
    assert t.connect()
    assert wait_until(lambda: seen)
    t.close()
    assert seen == [(16, b"@", 0)]


# ---------------------------------------------------------------------------
# Lifecycle


def test_construct_without_connecting(fake_cls, monkeypatch):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: pytest.fail("no discovery"))
    t = VlxOverUsb(connect_on_init=False)
    assert t.is_connected is False and t._polling_thread is None and t._port is None
    (ser,) = fake_cls.made
    assert t._ser is ser and not ser.is_open and ser.calls == []
    assert ser.init_kwargs == dict(port=None, baudrate=115200, timeout=0.8, interCharTimeout=0.1)
    assert not t._polling_thread_event.is_set()
    assert VlxOverUsb("/dev/x", connect_on_init=0)._port == "/dev/x"


def test_real_port_object_settings():
    t = VlxOverUsb(connect_on_init=False)
    assert type(t._ser) is serial.Serial
    assert (t._ser.port, t._ser.baudrate, t._ser.timeout, t._ser.inter_byte_timeout) == (None, 115200, 0.8, 0.1)
    assert not t._ser.is_open


class PortName(str):
    pass


# A constructor that fails part-way still runs the destructor, whose
# disconnect() misses attributes: reported as unraisable and ignored.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("bad", [b"/dev/x", 3, ["/dev/x"], PortName("/dev/x"), pathlib.Path("/dev/x")])
def test_port_type_refused(fake_cls, bad):
    with pytest.raises(TypeError, match="^port must be str or None, not "):
        VlxOverUsb(bad, connect_on_init=False)
    t = VlxOverUsb(connect_on_init=False)
    with pytest.raises(TypeError, match="^port must be"):
        t.connect(bad)
    assert t._port is None and t._ser.calls == []


def test_connect_sequence(fake_cls):
    t = VlxOverUsb("/dev/fake0", connect_on_init=False)
    t._ser.feed(b"\x01\x02\x03", LATER, PING16)
    got = Recorder()
    t.set_callback(16, got)
    assert t.connect() is True
    assert got.wait(1)
    # Open, flush both ways, drain once what is waiting; then the reader.
    assert t._ser.calls[:6] == [("open", "/dev/fake0"), ("flushInput",), ("flushOutput",), ("read", 3), ("read", 4), ("read", 2)]
    th = t._polling_thread
    assert th.daemon and th.is_alive() and th._target == t._polling_thread_worker
    assert t.is_connected is True
    t.disconnect()
    assert t.is_connected is False  # at once; the reader closes the port shortly after
    assert ended(t) and not t._ser.is_open
    assert t._polling_thread is th


def test_connect_replaces_stored_port(fake_cls, ports):
    t = VlxOverUsb("/dev/a", connect_on_init=False)
    assert t.connect("/dev/b") and t._port == "/dev/b" and t._ser.port == "/dev/b"
    first = t._polling_thread
    # Connecting again stops the running reader first; exactly one new reader runs.
    assert t.connect("") and t._port == "/dev/b"
    assert not first.is_alive() and t._polling_thread is not first and t._polling_thread.is_alive()
    readers = [th for th in threading.enumerate() if getattr(th, "_target", None) == t._polling_thread_worker]
    assert readers == [t._polling_thread]
    t.close()
    assert ended(t)


@pytest.mark.parametrize("arg", [None, ""])
def test_connect_discovers_when_no_port(fake_cls, ports, caplog, arg):
    t = VlxOverUsb(connect_on_init=False)
    assert t.connect(arg) is False
    assert t._port == "" and t._ser.calls == [] and t._polling_thread is None
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (MODULE_LOGGER, "WARNING", "No serial ports found")
    ]
    ports.append(_port("/dev/ttyACM7", 0x1209, 0x7A05))
    assert t.connect(arg) is True and t._port == "/dev/ttyACM7"
    t.close()


def test_connect_with_two_adapters(fake_cls, ports, caplog):
    ports.extend([_port("/dev/ttyACM1", 0x1209, 0x7A00), _port("/dev/ttyACM0", 0x1209, 0x7A0A)])
    t = VlxOverUsb()  # connects at construction; failure is no error
    assert t.is_connected is False and t._port == ""
    assert [r.getMessage() for r in caplog.records] == [
        "Found multiple serial ports. Manually select one. Available ports: ['/dev/ttyACM1', '/dev/ttyACM0']"
    ]


def test_connect_open_failure(fake_cls, caplog):
    t = VlxOverUsb("/dev/gone", connect_on_init=False)
    t._ser.open_error = SerialException("[Errno 2] could not open port /dev/gone")
    assert t.connect() is False
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("vlx_api._transport", "ERROR", "Couldn't connect to port /dev/gone: [Errno 2] could not open port /dev/gone")
    ]
    assert t._port == "/dev/gone" and not t.is_connected and t._polling_thread is None
    assert not t._polling_thread_event.is_set()
    # The next connect() without argument tries the same path again.
    t._ser.open_error = None
    assert t.connect() is True
    t.close()


def test_connect_open_keyboard_interrupt_passes(fake_cls):
    t = VlxOverUsb("/dev/x", connect_on_init=False)
    t._ser.open_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        t.connect()


def test_connect_failure_after_open_leaves_port_closed(fake_cls):
    t = VlxOverUsb("/dev/x", connect_on_init=False)
    t._ser.flush_error = OSError("flush failed")
    with pytest.raises(OSError, match="flush failed"):
        t.connect()
    assert not t._ser.is_open and not t._polling_thread_event.is_set() and t._polling_thread is None
    t._ser.flush_error = None
    assert t.connect() is True and t.is_connected
    t.close()


def test_connect_failure_starting_thread(fake_cls, monkeypatch):
    class NoThread:
        def __init__(self, **kwargs):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")

    t = VlxOverUsb("/dev/x", connect_on_init=False)
    monkeypatch.setattr(vlx_over_usb, "threading", types.SimpleNamespace(Thread=NoThread))
    with pytest.raises(RuntimeError, match="can't start new thread"):
        t.connect()
    assert not t._ser.is_open and not t._polling_thread_event.is_set() and not t.is_connected


def test_constructor_exception_passes(fake_cls, monkeypatch):
    class Broken(Exception):
        pass

    class Port(FakeSerial):
        def flushOutput(self):
            raise Broken("flush")

    monkeypatch.setattr(serial, "Serial", Port)
    with pytest.raises(Broken):
        VlxOverUsb("/dev/x")


def test_disconnect_when_idle_does_nothing(fake_cls):
    t = VlxOverUsb(connect_on_init=False)
    t.disconnect()
    t.close()
    assert t._ser.calls == [] and t._polling_thread is None


def test_disconnect_wait_is_bounded(fake_cls):
    """A reader stuck in a callback: disconnect returns after 1 s all the same."""
    release = threading.Event()
    t = VlxOverUsb("/dev/x", connect_on_init=False)
    t._ser.feed(LATER, PING16)
    t.set_callback(16, lambda *a: release.wait(5))
    t.connect()
    assert wait_until(lambda: t._dispatch_thread is not None)
    t.disconnect()
    assert t._polling_thread.is_alive() and not t.is_connected
    # A connect now: the old reader still holds the port open.
    assert t.connect() is False
    release.set()
    assert ended(t) and not t._ser.is_open
    assert t.connect() is True
    t.close()


def test_scope_and_registrations_survive_reconnect(fake_cls):
    got = Recorder()
    with VlxOverUsb("/dev/x", connect_on_init=False) as t:
        assert t.is_connected
        t.set_callback(16, got)
    assert not t.is_connected and ended(t)
    t.connect()
    t._ser.feed(PING16)
    assert got.wait(1)
    t.close()


def test_enter_bootloader(make_transport, monkeypatch):
    slept = []
    monkeypatch.setattr(vlx_over_usb, "time", types.SimpleNamespace(sleep=slept.append))
    t = make_transport()
    t.enter_bootloader()
    assert t._ser.writes == [bytes.fromhex("FE 00 00 01 C1 FD")]
    assert slept == [0.1] and not t.is_connected
    assert ended(t) and not t._ser.is_open


def test_enter_bootloader_on_closed_port(fake_cls, monkeypatch, caplog):
    monkeypatch.setattr(vlx_over_usb, "time", types.SimpleNamespace(sleep=lambda s: None))
    t = VlxOverUsb(connect_on_init=False)
    t.enter_bootloader()
    assert [r.getMessage() for r in caplog.records] == ["Serial port not connected"]


# A constructor that fails part-way still runs the destructor, whose
# disconnect() misses attributes: reported as unraisable and ignored.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_deprecated_class_name(fake_cls):
    with pytest.warns(FutureWarning) as record:
        t = VLX_over_USB("/dev/x", connect_on_init=0, logger=None)  # the warning points here
    (w,) = record
    assert str(w.message) == "VLX_over_USB is deprecated; use VlxOverUsb instead."
    assert w.filename == __file__
    assert isinstance(t, VlxOverUsb) and t._port == "/dev/x" and not t.is_connected
    assert VLX_over_USB.__doc__ == "Deprecated compatibility name for :class:`VlxOverUsb`."
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="port must be"):
            VLX_over_USB(5)


def test_deprecated_class_connects(fake_cls):
    with pytest.warns(FutureWarning):
        t = VLX_over_USB("/dev/x")
    assert t.is_connected and t._ser.port == "/dev/x"
    t.close()


def test_module_surface():
    import inspect

    assert VlxOverUsb.__bases__ == (vlx_over_usb.VLX,)
    assert VlxOverUsb.__doc__ is None
    assert VlxOverUsb.get_port.__doc__ == " Autodiscover the serial port for VLX over USB "
    assert VlxOverUsb.enter_bootloader.__doc__ == " To put the CAN adapter itself into bootloader mode "
    assert str(inspect.signature(VlxOverUsb)) == "(port=None, connect_on_init=True, logger=None)"
    assert str(inspect.signature(VlxOverUsb.get_ports)) == "()"
    assert isinstance(vlx_over_usb.logger, logging.Logger) and vlx_over_usb.logger.name == MODULE_LOGGER
    assert (VlxOverUsb.USB_VENDOR_ID, VlxOverUsb.USB_PRODUCT_ID_MIN, VlxOverUsb.USB_PRODUCT_ID_MAX) == (
        0x1209,
        0x7A00,
        0x7A0A,
    )
    assert not hasattr(vlx_over_usb, "__all__")
    assert isinstance(VlxOverUsb.is_connected, property)


# ---------------------------------------------------------------------------
# Discovery


def test_get_ports_filters_by_usb_ids(ports, caplog):
    ports.extend(
        [
            _port("/dev/ttyS0", None, None),
            _port("/dev/ttyUSB0", 0x0403, 0x7A01),  # another vendor
            _port("/dev/ttyACM3", 0x1209, 0x7A0A),  # upper bound
            _port("/dev/ttyACM0", 0x1209, 0x79FF),  # one below
            _port("/dev/ttyACM1", 0x1209, 0x7A0B),  # one above
            _port("/dev/ttyACM2", 0x1209, 0x7A00),  # lower bound
            _port("/dev/ttyACM4", 0x1209, None),
            _port("/dev/ttyACM3", 0x1209, 0x7A0A),  # listed twice: kept
            _port("/dev/ttyACM9", 0, 0x7A00),
        ]
    )
    assert VlxOverUsb.get_ports() == ["/dev/ttyACM3", "/dev/ttyACM2", "/dev/ttyACM3"]
    assert caplog.records == []


def test_get_ports_empty_and_get_port_single(ports, caplog):
    assert VlxOverUsb.get_ports() == []
    ports.extend([_port("/dev/ttyS0", None, None), _port("/dev/ttyACM5", 0x1209, 0x7A03)])
    assert VlxOverUsb.get_port() == "/dev/ttyACM5"
    assert caplog.records == []


def test_adapter_ids_can_be_overridden(ports, monkeypatch):
    ports.extend([_port("/dev/mine", 0xCAFE, 0x0010), _port("/dev/ttyACM5", 0x1209, 0x7A03)])
    monkeypatch.setattr(VlxOverUsb, "USB_VENDOR_ID", 0xCAFE)
    monkeypatch.setattr(VlxOverUsb, "USB_PRODUCT_ID_MIN", 0x0010)
    monkeypatch.setattr(VlxOverUsb, "USB_PRODUCT_ID_MAX", 0x001A)
    assert VlxOverUsb.get_port() == "/dev/mine"


def test_get_port_goes_through_the_class(monkeypatch):
    monkeypatch.setattr(VlxOverUsb, "get_ports", staticmethod(lambda: ["/dev/one"]))
    assert VlxOverUsb.get_port() == "/dev/one"


def test_enumeration_error_passes(monkeypatch):
    def broken():
        raise OSError("no sysfs")

    monkeypatch.setattr(serial.tools.list_ports, "comports", broken)
    with pytest.raises(OSError, match="no sysfs"):
        VlxOverUsb.get_port()
