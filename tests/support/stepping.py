"""Helpers for tests of the twin runtime's two step paths."""

import math
import types

from vlx_api import _twin_runtime as rt


class foreign_calls:
    """Counts the model calls made through ctypes inside the block.

    Every such call makes its pointer with the module's `ctypes.pointer`; the
    native path makes none.
    """

    def __enter__(self):
        self.calls = 0
        real = self.real = rt.ctypes
        proxy = types.SimpleNamespace(**{n: getattr(real, n) for n in dir(real) if not n.startswith("__")})

        def pointer(obj):
            self.calls += 1
            return real.pointer(obj)

        proxy.pointer = pointer
        rt.ctypes = proxy
        return self

    def __exit__(self, *exc):
        rt.ctypes = self.real

    def __len__(self):
        return self.calls


def force_ctypes_path(w):
    """An errcheck makes every DT_step call go through ctypes; it counts them."""
    seen = []

    def errcheck(result, func, args):
        seen.append(1)
        return result

    w._lib.DT_step.errcheck = errcheck
    return seen


def drive(w):
    """One fixed sequence of calls touching every input the step path writes."""
    w.initialize()
    w.set_enable(True)
    w.set_speed_gains(2.0, 10.0)
    for k in range(300):
        w.step(math.sin(k * 0.01), 0.1 * (k % 7) - 0.3)
    w.set_torque_feedforward(0.75)
    w.set_impedance_references(-1.5, 3.25)
    w.set_home_position()
    for k in range(300):
        w.step(1.0 + k * 1e-3, float("nan") if k == 150 else 0.0)
    w.set_control_type(8)
    for k in range(100):
        w.step(-0.5, load=k)
    w.step(1e300, -1e-320)  # beyond float range, and a denormal
    w.step(-0.0, math.inf)
