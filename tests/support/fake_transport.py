"""An in-memory transport for actuator tests.

It is a real :class:`vlx_api._transport.VlxTransport` (so registration,
warnings and the callback-table lock behave as on the USB transport) whose
``_send_VLX`` records every send instead of writing a serial port.

Answers: ``transport.responder = fn`` makes every send call ``fn(sent)`` inside
``_send_VLX``, on the sending thread; ``fn`` usually answers with
:meth:`FakeTransport.deliver`. ``deliver`` hands a payload to the callback
registered for an address the way the reader thread does (a new list, under
the table lock). ``deliver_later`` does it from another thread after a delay.
"""

from __future__ import annotations

import struct
import threading
from collections.abc import Callable, Iterable
from typing import NamedTuple, Optional

from vlx_api._transport import VlxTransport


class Sent(NamedTuple):
    address: int
    payload: list
    priority: bool
    can_high_speed: object


class FakeTransport(VlxTransport):
    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.sent: list[Sent] = []
        self.result = True
        self.responder: Callable[[Sent], None] | None = None
        self.closed = 0
        self._port = "/dev/fake-vlx"
        self._threads: list[threading.Thread] = []

    # ---- what an actuator calls ---------------------------------------------

    def _send_VLX(self, address, data, priority=True, can_high_speed=False):
        sent = Sent(address, list(data), priority, can_high_speed)
        self.sent.append(sent)
        if self.responder is not None:
            self.responder(sent)
        return self.result

    def connect(self, port=None):
        return True

    def disconnect(self):
        pass

    @property
    def is_connected(self):
        return True

    def close(self):
        self.closed += 1

    # ---- test side -------------------------------------------------------------

    @property
    def payloads(self) -> list[list]:
        return [s.payload for s in self.sent]

    def deliver(self, address: int, payload: Iterable[int], priority_bit: int = 0) -> bool:
        """Hand one frame to the callback registered for ``address``, as the
        reader thread does. Returns False when nobody is registered there."""
        with self._lock:
            callback = self._callbacks.get(address)
            if callback is None:
                return False
            callback(address, list(payload), priority_bit)
            return True

    def deliver_later(self, delay: float, address: int, payload: Iterable[int], priority_bit: int = 0) -> threading.Thread:
        payload = list(payload)

        def run() -> None:
            threading.Event().wait(delay)
            self.deliver(address, payload, priority_bit)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self._threads.append(t)
        return t

    def join(self, timeout: float = 5.0) -> None:
        for t in self._threads:
            t.join(timeout)


# ---- reply payloads ------------------------------------------------------------

BEACON, ERRORS, PARAMETERS = 128, 130, 131


def record(code: int, value: float | int, fmt: str = "<f") -> list[int]:
    return [code, *struct.pack(fmt, value)]


def beacon(model_code: int = 1, firmware_word: int = 0x0841) -> list[int]:
    return [BEACON, *struct.pack("<HH", model_code, firmware_word)]


def error_word(word: int) -> list[int]:
    return [ERRORS, *struct.pack("<I", word)]


def parameter_reply(*records: tuple) -> list[int]:
    """``parameter_reply((code, value), (code, value, "<I"), ...)``"""
    out = [PARAMETERS]
    for r in records:
        out += record(*r)
    return out
