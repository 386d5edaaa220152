"""Pseudo-terminal stand-in for the USB CAN adapter and the devices behind it.

The library opens the slave end (``emulator.port``) through pyserial like any
serial port. The emulator reads USB frames from the master end, records them,
and hands each one to the device registered for its link address; devices
answer by sending frames back. Closing the master end stands in for unplugging
the adapter.

Extending it: subclass :class:`Device` (override :meth:`Device.handle`, and
:meth:`Device.stop` for any thread you start), then ``emulator.add(device)``.
For a one-off answer, ``emulator.on(address, fn)`` registers ``fn(frame)``.
Raw bytes, malformed frames included, go out with :meth:`AdapterEmulator.inject`.
"""

from __future__ import annotations

import errno
import fcntl
import os
import pty
import select
import threading
import time
import tty
from collections.abc import Callable, Iterable
from typing import NamedTuple, Optional

START_BYTE = 0xFE
TRAILER_BYTE = 0xFD
HEADER_LENGTH = 4
MAX_PAYLOAD = 59
ADDRESS_MASK = 0x3FFF

# Action codes the adapter itself understands, and the beacon it answers with.
PING = 64
ENTER_BOOTLOADER = 0xC1
BEACON = 128
CAN_ADAPTER_MODEL = 5


def address_flags(address: int, priority_bit: int = 0, high_speed_bit: int = 0) -> int:
    """The 16-bit address/flags word; ``priority_bit`` 0 is a priority frame."""
    return ((priority_bit & 1) << 15) | ((high_speed_bit & 1) << 14) | (address & ADDRESS_MASK)


def encode_frame(
    address: int,
    payload: Iterable[int] = (),
    priority_bit: int = 0,
    high_speed_bit: int = 0,
    *,
    length: int | None = None,
    start: int = START_BYTE,
    trailer: int = TRAILER_BYTE,
) -> bytes:
    """One USB frame. ``length``, ``start`` and ``trailer`` may be overridden to
    build malformed frames."""
    body = bytes(payload)
    word = address_flags(address, priority_bit, high_speed_bit)
    n = len(body) if length is None else length
    return bytes([start, word & 0xFF, word >> 8, n & 0xFF]) + body + bytes([trailer])


class Frame(NamedTuple):
    """A frame the emulator received from the host."""

    address: int
    payload: bytes
    priority_bit: int
    high_speed_bit: int
    time: float  # time.monotonic() when it was parsed

    @property
    def raw(self) -> bytes:
        return encode_frame(self.address, self.payload, self.priority_bit, self.high_speed_bit)

    @property
    def action(self) -> int | None:
        """First payload byte (the action code of a command), or None."""
        return self.payload[0] if self.payload else None


class FrameParser:
    """Incremental USB frame parser (host to adapter direction).

    Bytes that do not start a valid frame are skipped one at a time and kept
    in ``garbage``.
    """

    def __init__(self) -> None:
        self._buf = bytearray()
        self.garbage = bytearray()

    def feed(self, data: bytes) -> list[Frame]:
        self._buf.extend(data)
        frames: list[Frame] = []
        buf = self._buf
        while buf:
            if buf[0] != START_BYTE:
                self.garbage.append(buf.pop(0))
                continue
            if len(buf) < HEADER_LENGTH:
                break
            n = buf[3]
            if n > MAX_PAYLOAD:
                self.garbage.append(buf.pop(0))
                continue
            if len(buf) < HEADER_LENGTH + n + 1:
                break
            if buf[HEADER_LENGTH + n] != TRAILER_BYTE:
                self.garbage.append(buf.pop(0))
                continue
            word = buf[1] | (buf[2] << 8)
            frames.append(
                Frame(word & ADDRESS_MASK, bytes(buf[4 : 4 + n]), (word >> 15) & 1, (word >> 14) & 1, time.monotonic())
            )
            del buf[: HEADER_LENGTH + n + 1]
        return frames


class Device:
    """Something that answers at one link address. Subclass and override
    :meth:`handle`; answer with :meth:`send`."""

    def __init__(self, address: int) -> None:
        self.address = address
        self.emulator: AdapterEmulator | None = None

    def handle(self, frame: Frame) -> None:
        """Called on the emulator's thread for every frame sent to ``address``."""

    def send(self, payload: Iterable[int], priority_bit: int = 0, high_speed_bit: int = 0) -> bool:
        """Send one frame from this device to the host."""
        if self.emulator is None:
            raise RuntimeError("device is not attached to an emulator")
        return self.emulator.send(self.address, payload, priority_bit, high_speed_bit)

    def stop(self) -> None:
        """Called when the device is removed or the emulator closes or is
        unplugged; stop any thread the device started here."""


class FunctionDevice(Device):
    """A device whose answers come from a plain function ``fn(frame)``."""

    def __init__(self, address: int, fn: Callable[[Frame], None]) -> None:
        super().__init__(address)
        self.fn = fn

    def handle(self, frame: Frame) -> None:
        self.fn(frame)


class Adapter(Device):
    """The USB CAN adapter itself, at link address 0: answers PING with a
    beacon (model code, firmware word) and notes a bootloader request."""

    def __init__(self, model_code: int = CAN_ADAPTER_MODEL, firmware_word: int = 0x0841, address: int = 0) -> None:
        super().__init__(address)
        self.model_code = model_code
        self.firmware_word = firmware_word
        self.bootloader_requested = threading.Event()

    def handle(self, frame: Frame) -> None:
        if frame.action == PING:
            m, f = self.model_code, self.firmware_word
            self.send([BEACON, m & 0xFF, (m >> 8) & 0xFF, f & 0xFF, (f >> 8) & 0xFF])
        elif frame.action == ENTER_BOOTLOADER:
            self.bootloader_requested.set()


class AdapterEmulator:
    """The adapter on a pseudo-terminal in raw mode.

    ``port`` is the slave device path to hand to the library. Received frames
    are appended to ``frames`` (guarded by ``lock``); frames for an address with
    a device are passed to that device's ``handle`` on the emulator's thread.
    Exceptions raised by devices are collected in ``errors``.
    """

    def __init__(self, adapter: Device | None = None, *, with_adapter: bool = True) -> None:
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        # The slave stays open here, so the pty survives the library closing
        # and reopening its port; unplug() closes both ends.
        self.port = os.ttyname(self._slave)
        fl = fcntl.fcntl(self._master, fcntl.F_GETFL)
        fcntl.fcntl(self._master, fcntl.F_SETFL, fl | os.O_NONBLOCK)
        self.lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._cond = threading.Condition(self.lock)
        self.frames: list[Frame] = []
        self.errors: list[BaseException] = []
        self.parser = FrameParser()
        self.devices: dict[int, Device] = {}
        self.bytes_sent = 0
        self._closed = False
        self._stop_r, self._stop_w = os.pipe()
        if with_adapter:
            self.add(adapter if adapter is not None else Adapter())
        self._thread = threading.Thread(target=self._run, name="AdapterEmulator", daemon=True)
        self._thread.start()

    # ---- devices --------------------------------------------------------

    @property
    def adapter(self) -> Device | None:
        return self.devices.get(0)

    def add(self, device: Device) -> Device:
        """Attach ``device`` at ``device.address``, replacing any device there."""
        old = self.devices.get(device.address)
        if old is not None:
            self.remove(device.address)
        device.emulator = self
        self.devices[device.address] = device
        return device

    def on(self, address: int, fn: Callable[[Frame], None]) -> Device:
        """Answer frames to ``address`` with ``fn(frame)``."""
        return self.add(FunctionDevice(address, fn))

    def remove(self, address: int) -> None:
        device = self.devices.pop(address, None)
        if device is not None:
            device.stop()

    # ---- host direction --------------------------------------------------

    def send(self, address: int, payload: Iterable[int], priority_bit: int = 0, high_speed_bit: int = 0) -> bool:
        """Send one well-formed frame from ``address`` to the host."""
        return self.inject(encode_frame(address, payload, priority_bit, high_speed_bit))

    def inject(self, data: bytes) -> bool:
        """Write raw bytes to the host in one piece. Returns False once the
        emulator is closed or unplugged; waits while the host's input buffer is
        full."""
        data = memoryview(bytes(data))
        with self._write_lock:
            while data:
                if self._closed:
                    return False
                try:
                    n = os.write(self._master, data)
                except BlockingIOError:
                    select.select([], [self._master], [], 0.05)
                    continue
                except OSError:
                    return False
                self.bytes_sent += n
                data = data[n:]
        return True

    def fileno(self) -> int:
        """The master end, for a feeder in another process (benchmarks)."""
        return self._master

    # ---- received frames -------------------------------------------------

    def frames_for(self, address: int) -> list[Frame]:
        with self.lock:
            return [f for f in self.frames if f.address == address]

    def wait_frames(self, count: int = 1, address: int | None = None, timeout: float = 2.0) -> list[Frame]:
        """Wait until at least ``count`` frames (to ``address``, if given) have
        been received; returns them (possibly fewer when the wait ran out)."""

        def matching() -> list[Frame]:
            return [f for f in self.frames if address is None or f.address == address]

        deadline = time.monotonic() + timeout
        with self._cond:
            while len(matching()) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return matching()

    def clear(self) -> None:
        with self.lock:
            self.frames.clear()
            self.parser.garbage.clear()

    # ---- lifecycle -------------------------------------------------------

    @property
    def plugged(self) -> bool:
        return not self._closed

    def unplug(self) -> None:
        """Close both ends of the pty: the host sees the device vanish."""
        self.close()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            os.write(self._stop_w, b"x")
        except OSError:
            pass
        if self._thread is not threading.current_thread():
            self._thread.join(2.0)
        for device in list(self.devices.values()):
            device.stop()
        with self._write_lock:
            for fd in (self._master, self._slave, self._stop_r, self._stop_w):
                try:
                    os.close(fd)
                except OSError:
                    pass

    def __enter__(self) -> AdapterEmulator:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _run(self) -> None:
        while not self._closed:
            try:
                ready, _, _ = select.select([self._master, self._stop_r], [], [], 0.5)
            except (OSError, ValueError):
                return
            if self._stop_r in ready:
                return
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except BlockingIOError:
                continue
            except OSError as e:
                if e.errno == errno.EIO:  # no slave open: nothing to read
                    time.sleep(0.01)
                    continue
                return
            if not data:
                continue
            with self._cond:
                frames = self.parser.feed(data)
                self.frames.extend(frames)
                self._cond.notify_all()
            for frame in frames:
                device = self.devices.get(frame.address)
                if device is None:
                    continue
                try:
                    device.handle(frame)
                except BaseException as e:  # noqa: BLE001 - recorded for the test
                    self.errors.append(e)
