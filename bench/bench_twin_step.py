"""ActuatorWrapper: native step path against the ctypes path, on the reference twin.

For each variant of the reference twin, wrappers are made on the same files.
A "native" wrapper keeps the foreign function the bindings bound, so `step`
and the warm-up of `initialize` take the native path. A "ctypes" wrapper gets
a fresh foreign function object for the same DT_step symbol of its copy; it
is not the object bound at construction, so every model call goes through
ctypes, exactly as for any DT_step the wrapper cannot prove plain.

Figures per variant (best of several runs, the machine's load permitting):
- initialize(): 20000 warm-up steps + 2;
- step(): calls per second from a Python loop, with the loop's own cost
  (iteration and argument) measured separately and taken off;
- model: the model's compute per step, estimated as the native initialize()
  time over its 20002 steps (a plain C loop over DT_step);
- path cost per step without the model: `step()` on a model record whose
  block pointer is null, for which the reference DT_step returns at once.
  The speed-up of the native path is the ratio of these two costs.
  Goal: at least 20.

Needs VLX_API_VIRTUAL_ASSETS_ROOT (set by `make bench`).
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import reference_twin  # noqa: E402

from vlx_api._twin_runtime import ActuatorWrapper  # noqa: E402

MODELS = (reference_twin.FULL, reference_twin.MINIMAL)
GOAL = 20.0


def ctypes_only(w):
    old = w._lib.DT_step
    fresh = type(old)(("DT_step", w._lib._dll))
    fresh.restype, fresh.argtypes = old.restype, old.argtypes
    w._lib.DT_step = fresh
    return w


def without_model(w):
    """DT_step of the reference twin returns at once for a record with a null block."""
    w.model.blockIO = type(w.model.blockIO)()
    return w


def time_initialize(w, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        w.initialize()
        best = min(best, time.perf_counter() - t)
        w.terminate()
    return best


def loop_cost(n, runs):
    """The harness: loop and argument, no call."""
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        for k in range(n):
            0.001 * (k & 1023)
        best = min(best, (time.perf_counter() - t) / n)
    return best


def step_cost(w, n, runs, harness):
    step = w.step
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        for k in range(n):
            step(0.001 * (k & 1023))
        best = min(best, (time.perf_counter() - t) / n)
    return best - harness


def ready(w):
    w.initialize()
    w.set_enable(True)
    return w


def main():
    found = {m: reference_twin.find(m) for m in MODELS}
    if not any(found.values()):
        print("reference twin not found: set VLX_API_VIRTUAL_ASSETS_ROOT (make bench does)")
        return 0
    harness = loop_cost(500_000, 7)
    print(f"harness (loop and argument) per iteration: {harness * 1e9:.0f} ns, taken off the step figures")
    met = True
    for model, paths in found.items():
        if paths is None:
            continue
        made = []

        def wrapper(*tweaks):
            w = ActuatorWrapper(*paths)
            made.append(w)
            for tweak in tweaks:
                tweak(w)
            return w

        try:
            init_native = time_initialize(wrapper(), 9)
            init_plain = time_initialize(wrapper(ctypes_only), 3)
            native, plain = ready(wrapper()), ready(wrapper(ctypes_only))
            bare_native = ready(wrapper(without_model))
            bare_plain = ready(wrapper(ctypes_only, without_model))
            step_native = step_plain = path_native = path_plain = float("inf")
            for _ in range(3):  # interleaved, so that load changes hit both paths alike
                step_native = min(step_native, step_cost(native, 200_000, 3, harness))
                step_plain = min(step_plain, step_cost(plain, 20_000, 3, harness))
                path_native = min(path_native, step_cost(bare_native, 500_000, 3, harness))
                path_plain = min(path_plain, step_cost(bare_plain, 20_000, 3, harness))
        finally:
            for w in made:
                shutil.rmtree(w.tmp_dir, ignore_errors=True)
        model_s = init_native / 20002
        speedup = path_plain / path_native
        met = met and speedup >= GOAL
        print(f"\n{model}")
        print(f"  initialize()           native {init_native * 1e3:8.2f} ms   ctypes {init_plain * 1e3:8.2f} ms"
              f"   (x{init_plain / init_native:.1f})")
        print(f"  step() with the model  native {1 / step_native:10,.0f} /s   ctypes {1 / step_plain:10,.0f} /s"
              f"   ({step_native * 1e9:.0f} ns, {step_plain * 1e9:.0f} ns)")
        print(f"  model compute per step {model_s * 1e9:8.0f} ns (native warm-up / 20002)")
        print(f"  step() path, no model  native {path_native * 1e9:8.0f} ns   ctypes {path_plain * 1e9:8.0f} ns"
              f"   speed-up x{speedup:.1f} (goal x{GOAL:.0f})")
    print("\ngoal met" if met else "\ngoal not met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
