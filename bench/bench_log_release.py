"""When a virtual actuator's telemetry log is freed, and what freeing and keeping it cost, on the reference twin.

An actuator refers to itself through its error callback (its own bound
`_default_error_callback`), so it and its log are freed by Python's cyclic
collector, not when the last name for it goes. Each case runs in a new
process, so the allocator's and the collector's state are the case's own; the
memory figures are the process's resident memory (RSS).

Figures:
- one long run (600,000 ticks, native and plain; 1.2 million, native) of an
  actuator holding a position: the memory the run took; with the log live, the
  first collection of the young generation (the log's lists are still young:
  the run makes next to no tracked objects) and a full collection, both a pass
  over every item of the log that frees nothing; then the actuator dropped, and
  freed by one of two means: `gc.collect()` after `del` (the collector's pass
  and the freeing), or clearing the log's lists before `del` (the freeing
  alone); the memory held once `del` has run, and once the means has;
- a loop of six 200,000-tick runs, one actuator after another, each dropped
  after its run: without either means, with `gc.collect()`, and with the lists
  cleared; the peak memory of the process and the most held after a drop.
Medians of three runs, the means taking turns.

Needs VLX_API_VIRTUAL_ASSETS_ROOT (set by `make bench`).
"""

import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from support import long_run, reference_twin  # noqa: E402

MB = 1e6
RUNS = 3
MEANS = ("collect", "clear")


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def clear_log(log):
    for column in long_run.columns(log):
        column.clear()


def one_run(paths, ticks, plain, means):
    """A long run, then the actuator dropped and freed by `means`."""
    before = resident()
    a = long_run.actuator(*paths)
    if plain:
        a._emit_callback = a._emit_callback  # every tick takes the plain path
    a.step(steps=ticks)
    figures = {"taken": resident() - before, "young": timed(lambda: gc.collect(0)), "full": timed(gc.collect)}
    if means == "clear":
        figures["drop"] = timed(lambda: clear_log(a.telemetry_log))
        del a
        figures["held"] = resident() - before
    else:
        del a
        figures["held"] = resident() - before
        figures["drop"] = timed(gc.collect)
    figures["after"] = resident() - before
    return figures


def loop(paths, means, runs=6, ticks=200_000):
    """`runs` actuators, one after another, each dropped after its run."""
    before = resident()
    most = 0
    for load in range(runs):
        a = long_run.actuator(*paths)
        a.step(load=0.1 * load, steps=ticks)
        if means == "clear":
            clear_log(a.telemetry_log)
        del a
        if means == "collect":
            gc.collect()
        most = max(most, resident() - before)
    return {"peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before, "most": most}


def in_new_process(*case):
    argv = [sys.executable, os.path.abspath(__file__), *map(str, case)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"the case {case} failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout)


def medians(results):
    return {name: statistics.median(result[name] for result in results) for name in results[0]}


def report_runs(paths, ticks, plain):
    results = {means: [] for means in MEANS}
    for _ in range(RUNS):
        for means in MEANS:
            results[means].append(in_new_process("run", ticks, int(plain), means))
    collect, clear = medians(results["collect"]), medians(results["clear"])
    every = medians(results["collect"] + results["clear"])

    def per_tick(seconds):
        return f"{seconds:.2f} s ({seconds / ticks * 1e6:.2f} µs/tick)"

    print(f"{'plain' if plain else 'native'}, {ticks:,} ticks: the run took {every['taken'] / MB:.0f} MB "
          f"({every['taken'] / ticks:.0f} B/tick); with the log live, the first young collection "
          f"{per_tick(every['young'])}, a full collection {per_tick(every['full'])}")
    print(f"    dropped: {collect['held'] / MB:.0f} MB held after del; gc.collect() {per_tick(collect['drop'])}, "
          f"then {collect['after'] / MB:.0f} MB held; clearing the lists before del {per_tick(clear['drop'])}, "
          f"then {clear['after'] / MB:.0f} MB held")


def report_loops(paths):
    results = {means: [] for means in ("none", *MEANS)}
    for _ in range(RUNS):
        for means in results:
            results[means].append(in_new_process("loop", means))
    for means, label in (("none", "neither"), ("collect", "gc.collect()"), ("clear", "lists cleared")):
        figures = medians(results[means])
        print(f"six 200,000-tick runs, {label}: peak {figures['peak'] / MB:.0f} MB, "
              f"at most {figures['most'] / MB:.0f} MB held after a drop")


def main():
    paths = reference_twin.find(reference_twin.FULL)
    if paths is None:
        print(f"{reference_twin.FULL}: reference twin not found; set VLX_API_VIRTUAL_ASSETS_ROOT")
        return 1
    if sys.argv[1:2] == ["run"]:
        ticks, plain, means = sys.argv[2:]
        print(json.dumps(one_run(paths, int(ticks), plain == "1", means)))
    elif sys.argv[1:2] == ["loop"]:
        print(json.dumps(loop(paths, sys.argv[2])))
    else:
        report_runs(paths, 600_000, plain=False)
        report_runs(paths, 600_000, plain=True)
        report_runs(paths, long_run.MINUTE, plain=False)
        report_loops(paths)
    return 0


if __name__ == "__main__":
    sys.exit(main())
