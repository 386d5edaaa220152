"""VelmorActuatorVirtual.step(): native tick loop against the plain ticks, on the reference twin.

For each variant of the reference twin, two actuators run `step(load, steps=20000)`
in position mode with 10 feedback items at divider 20 (1 kHz of simulated time)
and a no-op feedback callback, telemetry on. One takes the native loop; the other
shadows `_emit_callback` on the instance with its own bound method, which
changes nothing but makes every tick take the plain path.

Figures per variant (best of several calls, the machine's load permitting):
- µs per tick and ticks per second, native and plain, and their ratio;
- the real-time factor at the model's rate (simulated seconds per wall second);
- telemetry memory per tick: the growth of the process's traced Python memory
  over the native calls, divided by their ticks;
- where a native tick's time goes: CPU time in the process and in the kernel,
  and the page faults (fresh memory for the kept samples) per tick;
- with another thread that wakes every millisecond (a heartbeat): µs per tick,
  and the longest the heartbeat waited for its turn during one long call, native
  and plain (a loop written in Python hands over every sys.getswitchinterval(),
  5 ms by default, so about 6 to 10 ms is what Python code gives).
For the full variant, one-minute calls (1.2 million ticks), each in a new
process: in a fresh process and in one that freed a 24 MB block first (glibc
then keeps blocks up to that size on its heap, where a growing list may be
copied), µs per tick, and the longest pause with the heartbeat (medians of
three, the two kinds taking turns); and the log's list memory per tick over
such a log (list objects and their slots, every 20,000 ticks from 100,000 on:
the average and the largest).
Goal: at most 1 µs per tick (a real-time factor of 50 at 20 kHz) and at least
15 times the plain path.

Needs VLX_API_VIRTUAL_ASSETS_ROOT (set by `make bench`).
"""

import os
import resource
import statistics
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import heartbeat, long_run, reference_twin  # noqa: E402

from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual  # noqa: E402

MODELS = (reference_twin.FULL, reference_twin.MINIMAL)
STEPS = 20000
GOAL_US = 1.0
GOAL_RATIO = 15.0


def actuator(paths, plain):
    a = VelmorActuatorVirtual(address=0x10)
    a.set_actuator_from_paths(*paths)
    a.connect()
    a.start()
    items = a.VLX_Items
    a.set_feedback_items([
        items.ENCODER_INT, items.ENCODER_EXT, items.SPEED_FB, items.TORQUE_FB, items.TORQUE_SENS,
        items.IQ_FB, items.ID_FB, items.BUS_CURRENT, items.VBUS, items.TEMP_MOTOR,
    ])
    a.set_feedback_rate(a.Rates.RATE_1KHZ)
    a.set_feedback_callback(lambda address, feedback: None)
    a.change_position_setpoint(1.0)
    if plain:
        a._emit_callback = a._emit_callback
    return a


def per_tick(a, calls):
    best = float("inf")
    for k in range(calls):
        t = time.perf_counter()
        a.step(0.2 if k % 2 else -0.2, steps=STEPS)
        best = min(best, (time.perf_counter() - t) / STEPS)
    return best


def cpu_per_tick(paths, calls):
    a = actuator(paths, plain=False)
    a.step(steps=10)
    before = resource.getrusage(resource.RUSAGE_SELF)
    for k in range(calls):
        a.step(0.2 if k % 2 else -0.2, steps=STEPS)
    after = resource.getrusage(resource.RUSAGE_SELF)
    ticks = calls * STEPS
    return ((after.ru_utime - before.ru_utime) / ticks, (after.ru_stime - before.ru_stime) / ticks,
            (after.ru_minflt - before.ru_minflt) / ticks)


def memory_per_tick(paths, calls):
    a = actuator(paths, plain=False)
    a.step(steps=10)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(calls):
        a.step(steps=STEPS)
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    return grown / (calls * STEPS)


def with_heartbeat(paths, plain, steps):
    """µs per tick of one step(steps=...) call while a heartbeat thread runs,
    and the longest the heartbeat waited meanwhile, in ms."""
    a = actuator(paths, plain)
    a.step(steps=10)
    elapsed = []

    def work():
        start = time.perf_counter()
        a.step(steps=steps)
        elapsed.append(time.perf_counter() - start)

    pause = heartbeat.longest_pause(work)
    return elapsed[0] / steps * 1e6, pause * 1e3


def one_minute(paths, runs=3):
    """µs per tick, and the longest pause with a heartbeat (ms), of a one-minute call in a new process,
    fresh and after freeing a large block: medians of `runs`, the kinds taking turns."""
    cost, pause = {False: [], True: []}, {False: [], True: []}
    for _ in range(runs):
        for freed in (False, True):
            cost[freed].append(long_run.run(*paths, freed=freed, heartbeat=False)["us_per_tick"])
            pause[freed].append(long_run.run(*paths, freed=freed)["pause"] * 1e3)
    return [(statistics.median(cost[freed]), statistics.median(pause[freed])) for freed in (False, True)]


def main():
    ok = True
    for model in MODELS:
        paths = reference_twin.find(model)
        if paths is None:
            print(f"{model}: reference twin not found; set VLX_API_VIRTUAL_ASSETS_ROOT")
            return 1
        native = per_tick(actuator(paths, plain=False), calls=15)
        plain = per_tick(actuator(paths, plain=True), calls=3)
        rate = 1.0 / actuator(paths, plain=False).get_sim_time_step_s()
        ratio = plain / native
        print(f"{model}: native {native * 1e6:.3f} µs/tick ({1 / native:,.0f} ticks/s, "
              f"real-time factor {1 / native / rate:.1f} at {rate:.0f} Hz); "
              f"plain {plain * 1e6:.2f} µs/tick ({1 / plain:,.0f} ticks/s); ratio {ratio:.1f}x")
        print(f"{model}: telemetry memory {memory_per_tick(paths, calls=3):.0f} bytes per tick")
        user, kernel, faults = cpu_per_tick(paths, calls=5)
        print(f"{model}: native CPU time {user * 1e6:.3f} µs/tick in the process, {kernel * 1e6:.3f} µs/tick "
              f"in the kernel ({faults:.2f} page faults per tick)")
        native_beat = min(with_heartbeat(paths, plain=False, steps=5 * STEPS) for _ in range(3))
        plain_beat = with_heartbeat(paths, plain=True, steps=STEPS)
        print(f"{model}: with a heartbeat thread: native {native_beat[0]:.3f} µs/tick, longest pause "
              f"{native_beat[1]:.1f} ms; plain {plain_beat[0]:.2f} µs/tick, longest pause {plain_beat[1]:.1f} ms")
        ok = ok and native * 1e6 <= GOAL_US and ratio >= GOAL_RATIO
    paths = reference_twin.find(reference_twin.FULL)
    fresh, freed = one_minute(paths)
    print(f"{reference_twin.FULL}: one-minute call in a new process: fresh {fresh[0]:.3f} µs/tick, "
          f"longest pause {fresh[1]:.1f} ms; after freeing a 24 MB block {freed[0]:.3f} µs/tick "
          f"({freed[0] / fresh[0]:.2f}x), longest pause {freed[1]:.1f} ms")
    average, largest = long_run.list_memory(*paths)
    print(f"{reference_twin.FULL}: a one-minute log's lists: {average:.0f} bytes per tick on average, "
          f"{largest:.0f} at most")
    print(f"goal (<= {GOAL_US} µs/tick, >= {GOAL_RATIO:.0f}x): {'met' if ok else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
