"""A long run of a virtual actuator in a process of its own.

glibc serves blocks below its mmap threshold from its heap, where a block
that grows may be copied, and a process that frees a large block (up to
32 MB) raises the threshold to that block's size. So a long telemetry log may
grow differently in a process that freed a large block before ("freed": a
24 MB buffer) than in a fresh one. Each run starts a new interpreter, so the
allocator's state is the scenario's alone; the log (some 1.5 kB per tick) is
left to the process's exit.

`run()` starts the process and returns its figures; the process runs this
file. `list_memory()` measures a long log's lists in this process. Used by the
step tests and the virtual step benchmark.
"""

import json
import os
import subprocess
import sys
import time

MINUTE = 1_200_000  # ticks: one simulated minute at 20 kHz
FREED_BLOCK = 24 << 20


def run(library, bindings, *, freed, plain=False, heartbeat=True, ticks=MINUTE):
    """Figures of one run in a new process: `us_per_tick`, `pause` (with a
    heartbeat thread: the longest it waited, in seconds; else None), `ticks`
    (the log's samples), `columns` (its column count) and `one_length`
    (whether every column has one sample per tick).

    Native: one call of `ticks` ticks. Plain: a million ticks and more on the
    native path, up to where a column is 100,000 ticks or less from full; then
    `ticks` on the plain path.
    """
    argv = [sys.executable, os.path.abspath(__file__), library, bindings, str(int(freed)), str(int(plain)),
            str(int(heartbeat)), str(ticks)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"the long run failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout)


def list_memory(library, bindings, chunk=20_000):
    """Bytes per tick of a one-minute log's lists (list objects and their
    slots), every `chunk` ticks from 100,000 on: the average and the largest."""
    a = actuator(library, bindings)
    log = a.telemetry_log
    per_tick = []
    for _ in range(MINUTE // chunk):
        a.step(steps=chunk)
        if len(log.time) >= 100_000:
            per_tick.append(sum(map(sys.getsizeof, columns(log))) / len(log.time))
    return sum(per_tick) / len(per_tick), max(per_tick)


def actuator(library, bindings):
    """A connected actuator holding a position."""
    from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

    a = VelmorActuatorVirtual(address=0x10)
    a.set_actuator_from_paths(library, bindings)
    a.connect()
    a.start()
    a.change_position_setpoint(1.0)
    return a


def columns(log):
    return [getattr(log, name) for name in type(log).__slots__ if name not in ("TIME_STEP", "time_start")]


def main(library, bindings, freed, plain, beating, ticks):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from support import heartbeat

    if freed == "1":
        block = bytearray(FREED_BLOCK)
        del block
    a = actuator(library, bindings)
    log = a.telemetry_log
    lists = columns(log)
    empty = sys.getsizeof([])

    def room(column):
        return (sys.getsizeof(column) - empty) // 8 - len(column)

    ticks = int(ticks)
    if plain == "1":
        while len(log.time) < 1_000_000 or min(map(room, lists)) > 100_000:
            a.step(steps=10_000)
        a._emit_callback = a._emit_callback  # every tick takes the plain path
    elapsed = []

    def work():
        start = time.perf_counter()
        a.step(steps=ticks)
        elapsed.append(time.perf_counter() - start)

    pause = None
    if beating == "1":
        pause = heartbeat.longest_pause(work)
    else:
        work()
    lengths = set(map(len, lists))
    print(json.dumps({"pause": pause, "us_per_tick": elapsed[0] / ticks * 1e6, "ticks": len(log.time),
                      "columns": len(lists), "one_length": lengths == {a._simulation_step_count}}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main(*sys.argv[1:])
