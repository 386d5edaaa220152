"""A stand-in for ``serial.Serial`` for fast tests of the USB transport.

Reads follow a script fed with :meth:`FakeSerial.feed`: byte strings are the
input as it arrives, :data:`TIMEOUT` is a pause longer than the read time-out
(a read that reaches it returns what it has so far), an exception instance is
raised by the read that reaches it, and :data:`LATER` marks where input that
arrives after connecting begins (``in_waiting`` does not count past it, so the
connect's drain leaves it alone). A read that runs out of script waits up
to ``idle`` seconds for more input and then returns what it has, as a read
time-out would; ``idle`` is short so tests stay fast.

Writes are captured in ``writes``; every call is recorded in ``calls``.
"""

from __future__ import annotations

import threading
import time
from collections import deque

from serial.serialutil import PortNotOpenError, SerialException

TIMEOUT = object()
LATER = object()


class FakeSerial:
    def __init__(self, port=None, baudrate=9600, timeout=None, interCharTimeout=None, **kwargs):
        self.init_kwargs = dict(port=port, baudrate=baudrate, timeout=timeout, interCharTimeout=interCharTimeout, **kwargs)
        self.port = port
        self.baudrate = baudrate
        self.timeout = timeout
        self.inter_byte_timeout = interCharTimeout
        self.is_open = False
        self.idle = 0.02
        self.calls: list[tuple] = []
        self.reads: list[int] = []  # sizes asked for, in order
        self.writes: list[bytes] = []
        self.open_error: BaseException | None = None
        self.write_error: BaseException | None = None
        self.write_result = None  # count write() reports; None: the whole frame
        self.flush_error: BaseException | None = None
        self._script: deque = deque()
        self._cond = threading.Condition()

    # ---- script ---------------------------------------------------------

    def feed(self, *items) -> None:
        """Append input: bytes, TIMEOUT, or an exception to raise."""
        with self._cond:
            for item in items:
                if isinstance(item, (bytes, bytearray)):
                    if self._script and isinstance(self._script[-1], bytearray):
                        self._script[-1].extend(item)
                    else:
                        self._script.append(bytearray(item))
                else:
                    self._script.append(item)
            self._cond.notify_all()

    def pending(self) -> int:
        """Bytes and markers not yet consumed."""
        with self._cond:
            return sum(len(i) if isinstance(i, bytearray) else 1 for i in self._script)

    def wait_consumed(self, timeout: float = 2.0) -> bool:
        """Wait until the reader has taken everything fed so far."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.pending():
                return True
            time.sleep(0.005)
        return False

    # ---- pyserial surface ------------------------------------------------

    def open(self):
        self.calls.append(("open", self.port))
        if self.open_error is not None:
            raise self.open_error
        if self.is_open:
            raise SerialException("Port is already open.")
        if self.port is None:
            raise SerialException("Port must be configured before it can be used.")
        self.is_open = True

    def close(self):
        self.calls.append(("close",))
        with self._cond:
            self.is_open = False
            self._cond.notify_all()

    def read(self, size=1):
        self.calls.append(("read", size))
        self.reads.append(size)
        if not self.is_open:
            raise PortNotOpenError()
        out = bytearray()
        deadline = time.monotonic() + self.idle
        with self._cond:
            while len(out) < size:
                if self._script:
                    head = self._script[0]
                    if head is LATER:
                        self._script.popleft()
                        continue
                    if head is TIMEOUT:
                        self._script.popleft()
                        break
                    if isinstance(head, BaseException):
                        if out:
                            break
                        self._script.popleft()
                        raise head
                    take = head[: size - len(out)]
                    out += take
                    del head[: len(take)]
                    if not head:
                        self._script.popleft()
                    continue
                left = deadline - time.monotonic()
                if left <= 0 or not self.is_open:
                    break
                self._cond.wait(left)
        return bytes(out)

    def write(self, data):
        self.calls.append(("write", bytes(data)))
        if not self.is_open:
            raise PortNotOpenError()
        if self.write_error is not None:
            raise self.write_error
        self.writes.append(bytes(data))
        return len(data) if self.write_result is None else self.write_result

    @property
    def in_waiting(self):
        with self._cond:
            n = 0
            for item in self._script:
                if not isinstance(item, bytearray):
                    break
                n += len(item)
            return n

    def flushInput(self):
        self.calls.append(("flushInput",))
        if self.flush_error is not None:
            raise self.flush_error

    def flushOutput(self):
        self.calls.append(("flushOutput",))

    reset_input_buffer = flushInput
    reset_output_buffer = flushOutput
