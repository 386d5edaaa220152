"""Demo: a virtual actuator on the bundled reference digital twin.

The twin is chosen from the actuator catalogue by name and driven through the
public actuator API only, the way a program drives a physical actuator, except
that the program advances the simulation itself with ``step()`` and supplies
the external load:

1. a position step of 1 rad,
2. a speed step to 5 rad/s,
3. an impedance hold (a spring-damper centred where the actuator is) pushed by
   an external load,

with feedback delivered at a chosen rate of simulated time into a callback.
The report is measured from the per-step telemetry log. With matplotlib
installed it also writes a plot of position, speed and torque over time.

``make demo`` runs it; ``VLX_API_VIRTUAL_ASSETS_ROOT`` names the asset tree the
build wrote (catalogue and twin libraries).
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

MODEL = "VLXTWIN_30"
FEEDBACK_HZ = 100  # callback rate, in hertz of simulated time

POSITION_TARGET = 1.0  # rad
SPEED_TARGET = 5.0  # rad/s
STIFFNESS, DAMPING = 20.0, 1.0  # N*m/rad, N*m*s/rad
LOAD = 5.0  # N*m, the external load of the impedance hold
PHASE_SECONDS = {"position": 0.4, "speed": 0.4, "impedance": 1.0}

SETTLING_BAND = 0.02  # settled: within 2 % of the step
PLOT_PATH = Path(__file__).resolve().parent.parent / "build" / "demo" / "virtual_actuator.png"

Items = VelmorActuatorVirtual.VLX_Items


# ---- measurements from the telemetry log ---------------------------------------------------------


def step_response(times, values, target):
    """Rise time (10 % to 90 %), overshoot, settling time (2 % band) and
    steady-state error of a step from values[0] to target; times in seconds."""
    start, span = values[0], target - values[0]
    progress = [(v - start) / span for v in values]

    def first_time(fraction):
        return next((t for t, p in zip(times, progress) if p >= fraction), None)

    t10, t90 = first_time(0.1), first_time(0.9)
    rise = t90 - t10 if t10 is not None and t90 is not None else None
    overshoot = max(0.0, max(progress) - 1.0) * 100.0
    outside = [i for i, p in enumerate(progress) if abs(p - 1.0) > SETTLING_BAND]
    if not outside:
        settling = 0.0
    elif outside[-1] + 1 < len(times):
        settling = times[outside[-1] + 1] - times[0]
    else:
        settling = None  # still outside the band at the end of the phase
    tail = values[-max(1, len(values) // 10):]
    error = target - sum(tail) / len(tail)
    return rise, overshoot, settling, error


def seconds(value):
    return "not reached" if value is None else f"{value * 1000:.1f} ms"


def report_step(label, unit, times, values, target):
    rise, overshoot, settling, error = step_response(times, values, target)
    print(f"{label}: {values[0]:+.3f} -> {target:+.3f} {unit}")
    print(f"  rise time {seconds(rise)}, overshoot {overshoot:.1f} %, settling time {seconds(settling)}, "
          f"steady-state error {error:+.2e} {unit}")


def mean_of_tail(values):
    tail = values[-max(1, len(values) // 10):]
    return sum(tail) / len(tail)


# ---- the run -----------------------------------------------------------------------------------


def catalogue_path():
    root = os.environ.get("VLX_API_VIRTUAL_ASSETS_ROOT")
    if not root:
        sys.exit("Set VLX_API_VIRTUAL_ASSETS_ROOT to the asset tree of the build (make demo does).")
    return Path(root) / "data" / "assets" / "actuators" / "actuators_library.yaml"


class FeedbackCounter:
    """The feedback callback: counts the snapshots and keeps the last one."""

    def __init__(self):
        self.count = 0
        self.last = {}

    def __call__(self, address, feedback):
        self.count += 1
        self.last = feedback


def main():
    act = VelmorActuatorVirtual(address=0x10)
    act.set_actuator(MODEL, library_path=catalogue_path())
    act.connect()
    print(f"{act.model} at address 0x{act.address:X}, twin build {act.version!r}, "
          f"{act.get_sim_rate_hz():.0f} steps per simulated second")

    feedback = FeedbackCounter()
    act.set_feedback_items([Items.POSITION_FB, Items.SPEED_FB, Items.TORQUE_FB])
    act.set_feedback_rate(FEEDBACK_HZ)
    act.set_feedback_callback(feedback)

    act.start()  # initialises the model (one simulated second of warm-up, not logged) and enables it
    act.set_home_position()
    log = act.telemetry_log
    ticks = {name: round(duration * act.get_sim_rate_hz()) for name, duration in PHASE_SECONDS.items()}
    phases = {}
    stepping = 0.0

    def run(name):
        nonlocal stepping
        first = len(log.time)
        began = time.perf_counter()
        act.step(steps=ticks[name])
        stepping += time.perf_counter() - began
        phases[name] = slice(first, len(log.time))

    act.change_position_setpoint(POSITION_TARGET)
    run("position")
    act.change_speed_setpoint(SPEED_TARGET)
    run("speed")
    centre = log.pos_fb[-1]
    act.change_impedance_setpoint(centre, K_stiff=STIFFNESS, K_damp=DAMPING)
    act.change_load(LOAD)
    run("impedance")
    act.disconnect()

    print()
    position = phases["position"]
    report_step("Position step", "rad", log.time[position], log.pos_fb[position], POSITION_TARGET)
    speed = phases["speed"]
    report_step("Speed step", "rad/s", log.time[speed], log.spd_fb[speed], SPEED_TARGET)

    hold = phases["impedance"]
    offset = mean_of_tail(log.pos_fb[hold]) - centre
    print(f"Impedance hold: spring {STIFFNESS:g} N*m/rad, damper {DAMPING:g} N*m*s/rad, "
          f"centred at {centre:+.3f} rad, external load {LOAD:+.2f} N*m")
    print(f"  settles {offset:+.4f} rad from the centre: the spring pushes back with "
          f"{-STIFFNESS * offset:+.3f} N*m against the load (measured torque {mean_of_tail(log.T_fb[hold]):+.3f} N*m);")
    print(f"  friction takes the remaining {LOAD + STIFFNESS * offset:+.3f} N*m, the actuator still creeping at "
          f"{mean_of_tail(log.spd_fb[hold]) * 1000:+.2f} mrad/s")

    simulated = len(log.time) * log.TIME_STEP
    print(f"\nFeedback: {feedback.count} callbacks at {FEEDBACK_HZ} Hz of simulated time; the last one: "
          + ", ".join(f"{item.name} {value:+.3f}" for item, value in feedback.last.items()))
    print(f"Simulated {simulated:.3f} s ({len(log.time)} steps) in {stepping:.2f} s of wall time: "
          f"real-time factor {simulated / stepping:.2f}")

    plot(log, phases)


def plot(log, phases):
    try:
        import matplotlib
    except ImportError:
        print(f"\nFor a plot of position, speed and torque: {sys.executable} -m pip install matplotlib, "
              "then run the demo again.")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(3, 1, sharex=True, figsize=(9, 7))
    for axis, values, label in zip(axes, (log.pos_fb, log.spd_fb, log.T_fb),
                                   ("position [rad]", "speed [rad/s]", "torque [N*m]")):
        axis.plot(log.time, values, linewidth=1.0)
        axis.set_ylabel(label)
        axis.grid(True, alpha=0.3)
        for name, phase in phases.items():
            axis.axvline(log.time[phase.start], color="grey", linewidth=0.6, linestyle="--")
            if axis is axes[0]:
                axis.annotate(name, (log.time[phase.start], 1.0), xycoords=("data", "axes fraction"),
                              xytext=(3, -12), textcoords="offset points", fontsize=8)
    axes[-1].set_xlabel("simulated time [s]")
    figure.suptitle(f"{MODEL}: position step, speed step, impedance hold against {LOAD:g} N*m")
    figure.tight_layout()
    PLOT_PATH.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(PLOT_PATH, dpi=110)
    print(f"\nPlot written to {PLOT_PATH}")


if __name__ == "__main__":
    main()
