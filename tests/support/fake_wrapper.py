"""A recording stand-in for the digital-twin wrapper of the virtual actuator.

``FakeWrapper`` offers, in plain Python, what the twin runtime's
``ActuatorWrapper`` offers the virtual actuator: the eight structure views
(``info``, ``motor``, ``meas``, ``inp``, ``debug``, ``pid``, ``imp``, ``lim``)
as simple namespaces whose fields tests set and read, the lifecycle
(``initialize``/``terminate`` with ``_initialized``), the gain and reference
accessors, and the identity texts. Every method call is logged in ``calls``
as ``call(name, *args, **kwargs)``, in order, so a test states the exact
calls a method of the actuator makes.

Optional abilities are removable: ``FakeWrapper(without=("set_impedance_inertia",
"_initialized", "inp.T_ADC"))`` makes the named methods or attributes absent
(``hasattr`` is False) and deletes the named view fields, as a model generated
without them would have.

``fail["name"] = exc`` makes that method raise ``exc`` (after logging the call).
``on_step(wrapper)``, when set, runs inside every ``step`` after the inputs
were written: a test's own plant.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any, NamedTuple, Optional

import pytest


class Call(NamedTuple):
    name: str
    args: tuple
    kwargs: dict


def call(name: str, *args: Any, **kwargs: Any) -> Call:
    return Call(name, args, kwargs)


# Field defaults per view; ints and bools where the runtime's views yield them.
VIEW_FIELDS: dict[str, dict[str, Any]] = {
    "info": {
        name: 0.0
        for name in (
            "enable", "temp_winding", "T_fb", "T_ref", "id_fb", "id_ref", "iq_fb", "iq_ref",
            "pos_fb", "pos_ref", "spd_fb", "spd_ref", "vd_ref", "vq_ref",
        )
    },
    "motor": {
        name: 0.0
        for name in (
            "m_Te", "m_Tl", "m_acc", "m_eff_elec", "m_eff_mec", "m_i_dc", "m_ia", "m_ib", "m_ic",
            "m_id", "m_iq", "m_pos1", "m_pos2", "m_pwr_dc", "m_pwr_elec", "m_pwr_mec", "m_spd1",
            "m_spd2", "m_va", "m_vb", "m_vc", "m_vd", "m_vq",
        )
    },
    "meas": {"turn": 0, "turn2": 0, "T": 0.0, "e_pos": 0.0, "pos": 0.0, "pos2": 0.0, "spd": 0.0, "spd2": 0.0},
    "inp": {
        "Reference": 0.0, "Load": 0.0, "T_ADC": 0.0, "ref_ff_torque": 0.0, "ref_impedance_spd": 0.0,
        "ref_impedance_acel": 0.0, "ControlType": 0, "Enable": False, "ResetPos": False,
    },
    "debug": {
        name: False
        for name in (
            "T_fb_max", "T_ref_max", "i_max", "pos_fb_max", "pos_fb_min", "pos_ref_max",
            "pos_ref_min", "spd_fb_max", "spd_ref_max", "spd_ref_min",
        )
    },
    "pid": {
        "pos_Kp": 30.0, "pos_Ki": 0.0, "pos_Kd": 0.0, "spd_Kp": 8.0, "spd_Ki": 150.0,
        "id_Kp": 0.4, "id_Ki": 600.0, "FF_gain": 1.0,
    },
    "imp": {"K_stiff": 20.0, "K_damp": 1.0, "T_FF": 0.0, "J_imp": 0.0},
    "lim": {
        "lim_T": 34.0, "lim_pos_max": 628.0, "lim_pos_min": -628.0, "lim_spd_max": 27.0,
        "lim_spd_min": -27.0, "prof_pos_max": 628.0, "prof_pos_min": -628.0, "prof_spd_max": 22.0,
        "prof_spd_min": -22.0,
    },
}


class FakeWrapper:
    """Duck-typed twin wrapper that logs every call (see the module text)."""

    def __init__(self, without: tuple = ()) -> None:
        self._absent: frozenset = frozenset()
        absent = set()
        for view_name, fields in VIEW_FIELDS.items():
            setattr(self, view_name, SimpleNamespace(**fields))
        self.filter = SimpleNamespace(spd_cutoff=500.0, current_cutoff=5000.0)
        for name in without:
            if "." in name:
                view_name, field = name.split(".", 1)
                delattr(getattr(self, view_name), field)
            else:
                absent.add(name)
        self._absent = frozenset(absent)
        self._initialized = False
        self.calls: list[Call] = []
        self.fail: dict[str, BaseException] = {}
        self.on_step: Callable[[FakeWrapper], None] | None = None
        self.time_step = 5e-05
        self.motor_model = "FAKE_MOTOR"
        self.commits = "fake-commits"
        self.address: int | None = None
        self._feedforward_gain = 0.0

    def __getattribute__(self, name: str) -> Any:
        if name != "_absent" and name in object.__getattribute__(self, "_absent"):
            raise AttributeError(f"'FakeWrapper' object has no attribute '{name}'")
        return object.__getattribute__(self, name)

    def _log(self, name: str, *args: Any, **kwargs: Any) -> None:
        self.calls.append(Call(name, args, kwargs))
        if name in self.fail:
            raise self.fail[name]

    def names(self) -> list[str]:
        """The names of the calls so far, in order."""
        return [c.name for c in self.calls]

    def _has(self, view: str, field: str) -> bool:
        return hasattr(getattr(self, view), field)

    # ---- lifecycle ------------------------------------------------------------

    def set_address(self, address):
        self._log("set_address", address)
        self.address = address

    def initialize(self, mode=7):
        self._log("initialize", mode)
        if self.__dict__["_initialized"]:  # its own flag, also when hidden from readers
            raise RuntimeError("Simulator already initialized. Call terminate() first.")
        self.inp.ControlType = int(mode)
        self.inp.Enable = False
        self.__dict__["_initialized"] = True

    def terminate(self):
        self._log("terminate")
        if not self.__dict__["_initialized"]:
            raise RuntimeError("Simulator not initialized. Call initialize() first.")
        self.__dict__["_initialized"] = False

    def set_enable(self, enable):
        self._log("set_enable", enable)
        self.inp.Enable = bool(enable)

    def set_home_position(self):
        self._log("set_home_position")
        self.meas.pos = 0.0
        self.meas.turn = 0

    def step(self, ref_value, load=0.0):
        self._log("step", ref_value, load)
        self.inp.Reference = float(ref_value)
        self.inp.Load = float(load)
        if self.on_step is not None:
            self.on_step(self)

    def set_control_type(self, control_type):
        self._log("set_control_type", control_type)
        self.inp.ControlType = int(control_type)

    # ---- gains and references -------------------------------------------------

    def get_current_gains(self):
        self._log("get_current_gains")
        return (float(self.pid.id_Kp), float(self.pid.id_Ki))

    def set_current_gains(self, kp, ki):
        self._log("set_current_gains", kp, ki)
        self.pid.id_Kp, self.pid.id_Ki = float(kp), float(ki)

    def get_speed_gains(self):
        self._log("get_speed_gains")
        return (float(self.pid.spd_Kp), float(self.pid.spd_Ki))

    def set_speed_gains(self, kp, ki):
        self._log("set_speed_gains", kp, ki)
        self.pid.spd_Kp, self.pid.spd_Ki = float(kp), float(ki)

    def set_position_kp(self, kp):
        self._log("set_position_kp", kp)
        self.pid.pos_Kp = float(kp)

    def set_feedforward_gain(self, gain):
        self._log("set_feedforward_gain", gain)
        self._feedforward_gain = float(gain)
        if self._has("pid", "FF_gain"):
            self.pid.FF_gain = float(gain)

    def get_feedforward_gain(self):
        self._log("get_feedforward_gain")
        return float(self.pid.FF_gain) if self._has("pid", "FF_gain") else self._feedforward_gain

    def get_impedance_gains(self):
        self._log("get_impedance_gains")
        return {
            "k_stiff": float(self.imp.K_stiff),
            "k_damp": float(self.imp.K_damp),
            "t_ff": float(self.imp.T_FF),
            "j_imp": float(self.imp.J_imp) if self._has("imp", "J_imp") else math.nan,
        }

    def set_impedance_gains(self, k_stiff, k_damp, t_ff=0.0):
        self._log("set_impedance_gains", k_stiff, k_damp, t_ff)
        self.imp.K_stiff, self.imp.K_damp, self.imp.T_FF = float(k_stiff), float(k_damp), float(t_ff)

    def set_impedance_inertia(self, j_imp):
        self._log("set_impedance_inertia", j_imp)
        if self._has("imp", "J_imp"):
            self.imp.J_imp = float(j_imp)

    def set_torque_feedforward(self, t_ff):
        self._log("set_torque_feedforward", t_ff)
        self.imp.T_FF = float(t_ff)
        if self._has("inp", "ref_ff_torque"):
            self.inp.ref_ff_torque = float(t_ff)

    def set_impedance_references(self, speed_reference=None, acceleration_reference=None):
        self._log("set_impedance_references", speed_reference, acceleration_reference)
        if speed_reference is not None and self._has("inp", "ref_impedance_spd"):
            self.inp.ref_impedance_spd = float(speed_reference)
        if acceleration_reference is not None and self._has("inp", "ref_impedance_acel"):
            self.inp.ref_impedance_acel = float(acceleration_reference)

    def get_filter_cutoffs(self):
        self._log("get_filter_cutoffs")
        return {
            "speed_cutoff": float(getattr(self.filter, "spd_cutoff", math.nan)),
            "current_cutoff": float(getattr(self.filter, "current_cutoff", math.nan)),
        }

    def set_filter_cutoffs(self, speed_cutoff=None, current_cutoff=None):
        self._log("set_filter_cutoffs", speed_cutoff, current_cutoff)
        if speed_cutoff is not None:
            self.filter.spd_cutoff = float(speed_cutoff)
        if current_cutoff is not None:
            self.filter.current_cutoff = float(current_cutoff)

    # ---- identity ---------------------------------------------------------------

    def get_sim_time_step_s(self):
        self._log("get_sim_time_step_s")
        return self.time_step

    def get_motor_model(self):
        self._log("get_motor_model")
        return self.motor_model

    def get_submodule_commits(self):
        self._log("get_submodule_commits")
        return self.commits

    def get_dtwin_version(self):
        self._log("get_dtwin_version")
        return self.commits


@pytest.fixture
def fake():
    """A fresh FakeWrapper with every optional ability."""
    return FakeWrapper()


@pytest.fixture
def virtual(fake):
    """A VelmorActuatorVirtual at address 0x10 on ``fake``, with the call log cleared."""
    from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

    actuator = VelmorActuatorVirtual(adapter_handler=fake, address=0x10)
    fake.calls.clear()
    return actuator
