"""change_torque_setpoint latency over a real serial path.

VlxOverUsb on a pseudo-terminal; the adapter emulator with one actuator on
the other end runs in a child process (tests/support), so its Python parsing
does not compete with the caller for the GIL, as real hardware would not.
10,000 calls of change_torque_setpoint with a setpoint and all four gains, in
the cached torque mode (one frame per call):

- back to back: time per call until it returns, the write included;
- paced: one call at a time, waiting until the emulator has parsed the frame,
  for the call time on a quiet link and the latency until the frame's bytes
  reach the emulator (its parse time minus the call's start, both
  CLOCK_MONOTONIC).

For the split of the call time, the same calls are timed on a transport whose
_send_VLX does nothing (the actuator's own share), and VlxOverUsb._send_VLX is
timed alone with the same payload.

Goal: median call under 10 us.
"""

import json
import os
import statistics
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, TESTS)

CALLS = 10_000


# ---- child process: the emulated adapter and actuator ---------------------------------


def emulator_process():
    from support.actuator_emulator import EmulatedActuator
    from support.emulator import AdapterEmulator

    with AdapterEmulator() as emu:
        emu.add(EmulatedActuator(16))
        print(emu.port, flush=True)
        for line in sys.stdin:
            cmd, *args = line.split()
            if cmd == "count":
                n, deadline = int(args[0]), time.monotonic() + 30.0
                with emu._cond:
                    while len(emu.frames) < n and time.monotonic() < deadline:
                        emu._cond.wait(deadline - time.monotonic())
                    print(len(emu.frames), flush=True)
            elif cmd == "times":
                a, b = int(args[0]), int(args[1])
                print(json.dumps([f.time for f in emu.frames[a:b]]), flush=True)
            elif cmd == "payload":
                print(emu.frames[int(args[0])].payload.hex(), flush=True)
            else:
                break


class Child:
    def __init__(self):
        self.p = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--emulator"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
        )
        self.port = self.p.stdout.readline().strip()

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        return self.p.stdout.readline().strip()

    def count(self, n):
        got = int(self.ask(f"count {n}"))
        if got < n:
            raise TimeoutError(f"emulator saw {got} of {n} frames")
        return got

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.close()
        except OSError:
            pass
        self.p.wait(10)


# ---- parent: the library ------------------------------------------------------------------


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def show(name, values_s):
    us = [v * 1e6 for v in values_s]
    print(f"{name:46s} median {statistics.median(us):7.2f} us   p99 {pct(us, 99):7.2f} us   max {max(us):8.1f} us")


def timed(fn, n=CALLS):
    clock = time.perf_counter
    out = []
    for i in range(n):
        t0 = clock()
        fn(i)
        out.append(clock() - t0)
    return out


class NullTransport:
    def set_callback(self, address, callback):
        pass

    def _send_VLX(self, address, data, priority=True, can_high_speed=False):
        return True


def main():
    from vlx_api.velmor_actuator_real import VelmorActuatorReal
    from vlx_api.vlx_over_usb import VlxOverUsb

    child = Child()
    transport = VlxOverUsb(child.port)
    try:
        act = VelmorActuatorReal(transport, 16)
        assert act.connect()
        call = act.change_torque_setpoint
        call(0.0, 1.0, 2.0, 3.0, 4.0)  # the mode change goes out here, once
        frames = child.count(3)

        # Back to back.
        durations = timed(lambda i: call(0.001 * i, 1.0, 2.0, 3.0, 4.0))
        frames = child.count(frames + CALLS)

        # Paced.
        paced, starts = [], []
        clock, mono = time.perf_counter, time.monotonic
        base = frames
        for i in range(CALLS):
            starts.append(mono())
            t0 = clock()
            call(0.001 * i, 1.0, 2.0, 3.0, 4.0)
            paced.append(clock() - t0)
            frames = child.count(frames + 1)
        arrived = json.loads(child.ask(f"times {base} {base + CALLS}"))
        latency = [a - s for a, s in zip(arrived, starts)]
        payload = bytes.fromhex(child.ask(f"payload {frames - 1}"))
        assert payload[0] == 17 and len(payload) == 21

        # The transport's send alone, with the same payload.
        send_only = timed(lambda i: transport._send_VLX(16, list(payload)))
        child.count(frames + CALLS)
    finally:
        transport.close()
        child.close()

    null = VelmorActuatorReal(NullTransport(), 16)
    null.change_torque_setpoint(0.0)
    actuator_only = timed(lambda i: null.change_torque_setpoint(0.001 * i, 1.0, 2.0, 3.0, 4.0))

    print(f"{CALLS} calls of change_torque_setpoint(setpoint, id_Kp, id_Ki, iq_Kp, iq_Ki), 27-byte frames")
    show("call, back to back", durations)
    show("call, paced (quiet link)", paced)
    show("latency until the emulator parsed the frame", latency)
    show("actuator share (transport that sends nothing)", actuator_only)
    show("VlxOverUsb._send_VLX alone, same payload", send_only)
    ok = statistics.median(durations) < 10e-6
    print("goal met (median call < 10 us)" if ok else "GOAL NOT MET (median call < 10 us)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--emulator"]:
        emulator_process()
    else:
        main()
