"""A virtual wall clock for the blocking waits of the hardware actuator.

The waits call the module globals ``time`` and ``sleep`` of
``vlx_api.velmor_actuator_real`` at call time; patching both with a
:class:`VirtualClock` makes a one-second time-out take no real time and makes
"a reply 0.5 s after the request" exact.
"""

from __future__ import annotations

from collections.abc import Callable


class VirtualClock:
    def __init__(self, start: float = 1_000_000.0) -> None:
        self.start = start
        self.now = start
        self.sleeps: list[float] = []
        self._events: list[tuple[float, Callable[[], None]]] = []

    @property
    def elapsed(self) -> float:
        return self.now - self.start

    def time(self) -> float:
        return self.now

    def sleep(self, seconds: float) -> None:
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.sleeps.append(seconds)
        self.now += seconds
        due = [e for e in self._events if e[0] <= self.elapsed]
        self._events = [e for e in self._events if e[0] > self.elapsed]
        for _, fn in due:
            fn()

    def at(self, elapsed: float, fn: Callable[[], None]) -> None:
        """Run ``fn`` inside the first sleep that reaches ``elapsed`` seconds."""
        self._events.append((elapsed, fn))


def install(monkeypatch, module) -> VirtualClock:
    clock = VirtualClock()
    monkeypatch.setattr(module, "time", clock.time)
    monkeypatch.setattr(module, "sleep", clock.sleep)
    return clock
