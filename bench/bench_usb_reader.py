"""USB reader throughput and CPU cost, native read path against the ``_ser.read`` path.

Feedback frames (6 bytes: one payload byte; 64 bytes: 59 payload bytes) are
written by a feeder process into the pty adapter emulator; the transport reads
them and calls a registered Python callback. For each path and frame size:

- flood: the feeder writes as fast as the pty takes it; delivered frames/s is
  the reader's ceiling;
- 20k/s: the feeder offers 20,000 frames/s in 1 ms batches; the reader's CPU
  time (its own thread's CPU clock) per second and per frame is what a
  feedback stream at that rate costs;
- 20k/s busy: the same, while the main thread runs pure Python (a control
  loop that wants the GIL);
- close: how long ``close()`` takes on a quiet link, called at a random
  moment of the reader's 0.8 s read time-out (it wakes the reader's read
  rather than waiting it out).

Run: ``make bench`` or ``.venv/bin/python bench/bench_usb_reader.py``.
"""

import multiprocessing
import os
import random
import select
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path = [p for p in sys.path if os.path.abspath(p) != os.path.abspath(os.path.join(HERE, ".."))]

import serial  # noqa: E402
import serial.serialposix  # noqa: E402
from support.emulator import AdapterEmulator, encode_frame  # noqa: E402

from vlx_api.vlx_over_usb import VlxOverUsb  # noqa: E402

WINDOW = float(os.environ.get("BENCH_WINDOW", "2.0"))  # measured seconds per case
SETTLE = 0.3
RATE = 20_000
BATCH_PERIOD = 0.001
CLOSES = int(os.environ.get("BENCH_CLOSES", "10"))  # close() calls measured per path


class PlainSerial(serial.serialposix.Serial):
    """pyserial's port with a read() of its own: the transport reads it
    through ``_ser.read(n)``."""

    def read(self, size=1):
        return serial.serialposix.Serial.read(self, size)


def feeder(fd, frame, rate, seconds):
    """Child process: writes frames to the pty master."""
    end = time.monotonic() + seconds

    def write_all(data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [fd], [], 0.01)
            if time.monotonic() > end:
                return

    if rate is None:
        burst = frame * 256
        while time.monotonic() < end:
            write_all(burst)
        return
    per_batch = max(1, round(rate * BATCH_PERIOD))
    burst = frame * per_batch
    next_t = time.monotonic()
    while next_t < end:
        write_all(burst)
        next_t += BATCH_PERIOD
        delay = next_t - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def run_case(port_class, payload_len, rate, busy):
    serial.Serial = port_class
    frame = encode_frame(16, [i & 0xFF for i in range(payload_len)])
    count = [0]

    def on_frame(address, payload, priority_bit):
        count[0] += 1

    with AdapterEmulator() as emu:
        t = VlxOverUsb(emu.port, connect_on_init=False)
        t.set_callback(16, on_frame)
        assert t.connect()
        clock = time.pthread_getcpuclockid(t._polling_thread.ident)
        ctx = multiprocessing.get_context("fork")
        proc = ctx.Process(target=feeder, args=(emu.fileno(), frame, rate, SETTLE + WINDOW + 0.5))
        proc.start()
        time.sleep(SETTLE)
        c0, cpu0, w0 = count[0], time.clock_gettime(clock), time.monotonic()
        if busy:
            end = w0 + WINDOW
            x = 0
            while time.monotonic() < end:
                for i in range(1000):
                    x += i * i
        else:
            time.sleep(WINDOW)
        c1, cpu1, w1 = count[0], time.clock_gettime(clock), time.monotonic()
        proc.join()
        emu.unplug()
        t._polling_thread.join(2)
        t.close()
    frames = c1 - c0
    wall = w1 - w0
    cpu = cpu1 - cpu0
    return {
        "fps": frames / wall,
        "cpu_share": cpu / wall,
        "us_per_frame": (cpu / frames * 1e6) if frames else float("nan"),
    }


def close_times(port_class, count=CLOSES):
    """Seconds close() takes, each on a fresh connection of a quiet link."""
    serial.Serial = port_class
    times = []
    with AdapterEmulator() as emu:
        for _ in range(count):
            t = VlxOverUsb(emu.port)
            time.sleep(random.uniform(0.0, 0.8))  # anywhere in the reader's read time-out
            start = time.perf_counter()
            t.close()
            times.append(time.perf_counter() - start)
            t._polling_thread.join(2)
            assert not t._ser.is_open
    return times


def main():
    original = serial.Serial
    paths = [("native", original), ("_ser.read", PlainSerial)]
    modes = [("flood", None, False), ("20k/s", RATE, False), ("20k/s busy", RATE, True)]
    results = {}
    print(f"{'path':<10} {'frame':>6} {'mode':<11} {'frames/s':>10} {'reader CPU':>11} {'CPU/frame':>10}")
    for name, cls in paths:
        for payload_len in (1, 59):
            for mode, rate, busy in modes:
                r = run_case(cls, payload_len, rate, busy)
                results[(name, payload_len, mode)] = r
                print(
                    f"{name:<10} {payload_len + 5:>4} B {mode:<11} {r['fps']:>10,.0f} "
                    f"{r['cpu_share'] * 100:>10.1f}% {r['us_per_frame']:>8.2f}us",
                    flush=True,
                )
    closes = {name: close_times(cls) for name, cls in paths}
    serial.Serial = original
    print()
    for name, times in closes.items():
        print(f"{name:<10} close() on a quiet link: median {statistics.median(times) * 1e3:.2f} ms, "
              f"max {max(times) * 1e3:.2f} ms ({len(times)} calls)")
    print()
    for payload_len in (1, 59):
        size = f"{payload_len + 5} B"
        n_flood = results[("native", payload_len, "flood")]
        n_rate = results[("native", payload_len, "20k/s")]
        p_rate = results[("_ser.read", payload_len, "20k/s")]
        ratio = p_rate["us_per_frame"] / n_rate["us_per_frame"]
        checks = [
            (f"{size}: native delivers >= 20,000 frames/s", n_flood["fps"] >= 20_000, f"{n_flood['fps']:,.0f}/s"),
            (f"{size}: native reader < 20% of a core at 20k/s", n_rate["cpu_share"] < 0.20,
             f"{n_rate['cpu_share'] * 100:.1f}%"),
            (f"{size}: >= 3x less reader CPU per frame than _ser.read", ratio >= 3, f"{ratio:.1f}x"),
        ]
        for text, good, figure in checks:
            print(f"  [{'ok' if good else 'MISSED'}] {text}: {figure}")
    for name, times in closes.items():
        slowest = max(times)
        print(f"  [{'ok' if slowest < 0.01 else 'MISSED'}] {name}: close() returns within 10 ms: "
              f"{slowest * 1e3:.2f} ms at most")
    # Figures, not a gate: a slow machine should not stop the other benchmarks.
    return 0


if __name__ == "__main__":
    sys.exit(main())
