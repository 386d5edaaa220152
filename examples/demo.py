"""Demo: the bundled reference digital twin, found through the catalogue and run
through the twin runtime.

The virtual actuator will wrap exactly this; until it exists the demo drives the
runtime directly: a 1 rad position step, then the same model as a spring-damper
(impedance mode) pushed by an external load.
"""

import time

from vlx_api import _twin_catalog as catalog
from vlx_api._twin_runtime import ActuatorWrapper
from vlx_api._velmor_actuator_base import VelmorActuatorBase

Mode = VelmorActuatorBase.Mode
MODEL = "VLXTWIN_30"

print("models in the catalogue:", ", ".join(catalog.list_available_actuators()))
spec = catalog.get_actuator_spec(MODEL)
print(f"{MODEL}: torque limit {catalog.resolve_torque_limit(spec.raw_spec):.2f} N*m, "
      f"speed limit {catalog.resolve_speed_limit(spec.raw_spec):.2f} rad/s")

twin = ActuatorWrapper(str(spec.dtwin_paths.library), str(spec.dtwin_paths.py_bindings))
print(f"model {twin.get_motor_model()!r}, build {twin.get_submodule_commits()!r}, "
      f"time step {twin.get_sim_time_step_s()} s")


def run(label, mode, reference, load, seconds, every):
    twin.set_control_type(int(mode.value))
    steps = round(seconds / twin.get_sim_time_step_s())
    print(f"\n{label}")
    print("   t [s]   position [rad]   speed [rad/s]   torque [N*m]   winding [degC]")
    start = time.perf_counter()
    for i in range(1, steps + 1):
        twin.step(reference, load)
        if i % every == 0:
            m, info = twin.meas, twin.info
            print(f"  {i * twin.get_sim_time_step_s():6.3f}   {m.pos2:14.4f}   {m.spd2:13.4f}   "
                  f"{m.T:12.3f}   {info.temp_winding:14.2f}")
    elapsed = time.perf_counter() - start
    print(f"  {steps} steps in {elapsed * 1000:.1f} ms ({steps / elapsed / 1e6:.2f} M steps/s)")


twin.initialize(int(Mode.POSITION.value))  # one simulated second of warm-up
twin.set_enable(True)
run("Position step to 1 rad:", Mode.POSITION, 1.0, 0.0, 0.25, 1000)
twin.set_impedance_gains(20.0, 1.0)
run("Impedance 20 N*m/rad, 1 N*m*s/rad, centred on 0 rad, external load 5 N*m\n(the spring balances the load at -0.25 rad; friction makes the last part a slow creep):",
    Mode.IMPEDANCE, 0.0, 5.0, 0.5, 2000)
twin.terminate()
