"""Feedback decoding: frames per second through VelmorActuatorReal._can_callback.

One priority feedback frame of 10 float items, decoded and merged into the
latest-feedback dictionary, no user callback (its own cost is the user's).
Compared with the plain-Python receive path in tests/support/reference_decoder.py,
written from the same rules.

Goals: at least 10x the plain-Python decoder, under 2 us per frame.
"""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support.fake_transport import FakeTransport  # noqa: E402
from support.reference_decoder import ReferenceDecoder  # noqa: E402

from vlx_api.velmor_actuator_real import VelmorActuatorReal  # noqa: E402

ITEMS = [65, 67, 69, 70, 71, 72, 73, 75, 76, 86]  # ten float items
FRAME = [b for i, code in enumerate(ITEMS) for b in (code, *struct.pack("<f", 0.5 + i))]


def per_frame(callback, frame, n):
    t0 = time.perf_counter()
    for _ in range(n):
        callback(16, frame, 0)
    return (time.perf_counter() - t0) / n


def loop_overhead(n):
    f = lambda a, b, c: None  # noqa: E731
    return per_frame(f, FRAME, n)


def best(fn, *args, repeat=7):
    return min(fn(*args) for _ in range(repeat))


def main():
    native = VelmorActuatorReal(FakeTransport(), 16)
    reference = ReferenceDecoder(VelmorActuatorReal)
    native._can_callback(16, FRAME, 0)
    reference._can_callback(16, FRAME, 0)
    assert native.get_feedback() == reference._feedback

    n = 200_000
    t_native = best(per_frame, native._can_callback, FRAME, n)
    t_python = best(per_frame, reference._can_callback, FRAME, n // 10)
    t_loop = best(loop_overhead, n)
    native.set_feedback_callback(lambda address, frame: None)
    t_with_cb = best(per_frame, native._can_callback, FRAME, n)

    print(f"frame: 10 float items, {len(FRAME)} bytes, priority 0")
    print(f"native _can_callback      {t_native * 1e6:7.3f} us/frame  {1 / t_native:12,.0f} frames/s")
    print(f"plain-Python decoder      {t_python * 1e6:7.3f} us/frame  {1 / t_python:12,.0f} frames/s")
    print(f"speed-up                  {t_python / t_native:7.1f} x   (goal >= 10x)")
    print(f"Python call loop alone    {t_loop * 1e6:7.3f} us/frame  (a Python function of 3 args)")
    print(f"native, with a no-op user callback {t_with_cb * 1e6:7.3f} us/frame")
    ok = t_native < 2e-6 and t_python / t_native >= 10
    print("goals met" if ok else "GOALS NOT MET")


if __name__ == "__main__":
    main()
