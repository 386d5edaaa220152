"""ActuatorWrapper: native step path against the ctypes path, on the reference twin.

For each variant of the reference twin two wrappers are made on the same
files. One keeps the foreign function the bindings bound, so `step` and the
warm-up of `initialize` take the native path; the other gets a fresh foreign
function object for the same DT_step symbol of its copy, which is not the
object bound at construction, so every model call goes through ctypes (the
same calls the wrapper would make for any DT_step it cannot prove plain).

Figures per variant:
- initialize(): 20000 warm-up steps + 2, best of several runs;
- step(): calls per second from a Python loop, best of several runs;
- model: the model's own compute per step, estimated as the native
  initialize() time divided by its 20002 steps (the native warm-up is a plain
  C loop over DT_step);
- speed-up per step excluding the model's compute:
  (ctypes step - model) / (native step - model). Goal: at least 20.

Needs VLX_API_VIRTUAL_ASSETS_ROOT (set by `make bench`).
"""

import os
import shutil
import sys
import time
from pathlib import Path

from vlx_api._twin_runtime import ActuatorWrapper

MODELS = ("VLXTWIN_30", "VLXTWIN_30LITE")
GOAL = 20.0


def find(model):
    root = os.environ.get("VLX_API_VIRTUAL_ASSETS_ROOT")
    if not root:
        return None
    for bindings in sorted(Path(root).glob(f"data/assets/actuators/digital_twin_libs_bindings*/bindings_{model}_*.py")):
        target = bindings.stem[len(f"bindings_{model}_"):]
        if target.split("_", 1)[0] not in ("Intel", "AMD", "ARMCompatible", "Apple"):
            continue
        libraries = sorted(bindings.parent.glob(f"lib{model}_{target}.*"))
        if libraries:
            return str(libraries[0]), str(bindings)
    return None


def ctypes_only(w):
    old = w._lib.DT_step
    fresh = type(old)(("DT_step", w._lib._dll))
    fresh.restype, fresh.argtypes = old.restype, old.argtypes
    w._lib.DT_step = fresh
    return w


def time_initialize(w, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        w.initialize()
        best = min(best, time.perf_counter() - t)
        w.terminate()
    return best


def time_steps(w, n, runs):
    w.initialize()
    w.set_enable(True)
    step = w.step
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        for k in range(n):
            step(0.001 * (k & 1023))
        best = min(best, (time.perf_counter() - t) / n)
    w.terminate()
    return best


def empty_loop(n, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        for k in range(n):
            0.001 * (k & 1023)
        best = min(best, (time.perf_counter() - t) / n)
    return best


def main():
    found = {m: find(m) for m in MODELS}
    if not any(found.values()):
        print("reference twin not found: set VLX_API_VIRTUAL_ASSETS_ROOT (make bench does)")
        return 0
    loop = empty_loop(200_000, 5)
    print(f"python loop overhead per iteration: {loop * 1e9:.0f} ns")
    ok = True
    for model, paths in found.items():
        if paths is None:
            continue
        native = ActuatorWrapper(*paths)
        plain = ctypes_only(ActuatorWrapper(*paths))
        try:
            init_native = time_initialize(native, 7)
            init_plain = time_initialize(plain, 3)
            step_native = time_steps(native, 200_000, 5)
            step_plain = time_steps(plain, 20_000, 5)
        finally:
            for w in (native, plain):
                shutil.rmtree(w.tmp_dir, ignore_errors=True)
        model_ns = init_native / 20002
        speedup = (step_plain - model_ns) / (step_native - model_ns)
        ok = ok and speedup >= GOAL
        print(f"\n{model}")
        print(f"  initialize()    native {init_native * 1e3:8.2f} ms   ctypes {init_plain * 1e3:8.2f} ms"
              f"   x{init_plain / init_native:.0f}")
        print(f"  step()          native {1 / step_native:12,.0f} /s   ctypes {1 / step_plain:10,.0f} /s")
        print(f"  per step        native {step_native * 1e9:8.0f} ns   ctypes {step_plain * 1e9:8.0f} ns"
              f"   model {model_ns * 1e9:.0f} ns")
        print(f"  speed-up per step excluding the model: x{speedup:.1f} (goal x{GOAL:.0f})")
    print("\ngoal met" if ok else "\ngoal NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
