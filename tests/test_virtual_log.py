"""VirtualActuatorLog: a slotted data class of 65 telemetry lists, and its `_append`."""

import dataclasses

import pytest
from support.fake_wrapper import FakeWrapper

from vlx_api import _twin_runtime
from vlx_api import velmor_actuator_virtual as vv
from vlx_api.velmor_actuator_virtual import VirtualActuatorLog

SIGNALS = [
    ("enable", "info.enable"), ("temp_winding", "info.temp_winding"), ("T_fb", "info.T_fb"),
    ("T_ref", "info.T_ref"), ("id_fb", "info.id_fb"), ("id_ref", "info.id_ref"), ("iq_fb", "info.iq_fb"),
    ("iq_ref", "info.iq_ref"), ("pos_fb", "info.pos_fb"), ("pos_ref", "info.pos_ref"),
    ("spd_fb", "info.spd_fb"), ("spd_ref", "info.spd_ref"), ("vd_ref", "info.vd_ref"),
    ("vq_ref", "info.vq_ref"),
    *[(f"m_{n}", f"motor.m_{n}") for n in (
        "Te", "Tl", "acc", "eff_elec", "eff_mec", "i_dc", "ia", "ib", "ic", "id", "iq", "pos1", "pos2",
        "pwr_dc", "pwr_elec", "pwr_mec", "spd1", "spd2", "va", "vb", "vc", "vd", "vq")],
    ("meas_turn", "meas.turn"), ("meas_turn2", "meas.turn2"), ("meas_T", "meas.T"),
    ("meas_e_pos", "meas.e_pos"), ("meas_pos", "meas.pos"), ("meas_pos2", "meas.pos2"),
    ("meas_spd", "meas.spd"), ("meas_spd2", "meas.spd2"),
    ("inp_ref", "inp.Reference"), ("inp_load", "inp.Load"), ("inp_t_adc", "inp.T_ADC"),
    ("inp_ref_ff_torque", "inp.ref_ff_torque"), ("inp_ref_impedance_spd", "inp.ref_impedance_spd"),
    ("inp_ref_impedance_acel", "inp.ref_impedance_acel"), ("inp_control_type", "inp.ControlType"),
    ("inp_enable", "inp.Enable"), ("inp_reset_pos", "inp.ResetPos"),
    *[(f"debug_{n}", f"debug.{n}") for n in (
        "T_fb_max", "T_ref_max", "i_max", "pos_fb_max", "pos_fb_min", "pos_ref_max", "pos_ref_min",
        "spd_fb_max", "spd_ref_max", "spd_ref_min")],
]
LISTS = [name for name, _ in SIGNALS] + ["time"]
OPTIONAL = ["inp.T_ADC", "inp.ref_ff_torque", "inp.ref_impedance_spd", "inp.ref_impedance_acel"]


def numbered_wrapper(**kwargs):
    """A fake whose every sampled field holds a distinct value of its field's kind."""
    w = FakeWrapper(**kwargs)
    for k, (_, path) in enumerate(SIGNALS):
        view, field = path.split(".")
        if hasattr(getattr(w, view), field):
            old = getattr(getattr(w, view), field)
            new = (k % 2 == 0) if isinstance(old, bool) else (k if isinstance(old, int) else k + 0.5)
            setattr(getattr(w, view), field, new)
    return w


# ---- the data class ----------------------------------------------------------------


def test_fields_order_annotations_and_defaults():
    fields = dataclasses.fields(VirtualActuatorLog)
    assert [f.name for f in fields] == LISTS + ["TIME_STEP", "time_start"]
    expected = {name: "list[float]" for name in LISTS}
    expected.update({n: "list[int]" for n in ("meas_turn", "meas_turn2", "inp_control_type")})
    expected.update({n: "list[bool]" for n in LISTS if n.startswith("debug_") or n in ("inp_enable", "inp_reset_pos")})
    expected.update(TIME_STEP="float", time_start="float")
    assert VirtualActuatorLog.__annotations__ == expected
    assert VirtualActuatorLog.__slots__ == tuple(LISTS + ["TIME_STEP", "time_start"])
    assert "The internal DTwin backend has no knowledge of this structure." in VirtualActuatorLog.__doc__

    one, two = VirtualActuatorLog(), VirtualActuatorLog()
    lists = [getattr(log, name) for log in (one, two) for name in LISTS]
    assert all(value == [] for value in lists) and len({id(value) for value in lists}) == 130
    assert (one.TIME_STEP, one.time_start) == (5e-05, 0.0)
    assert one == two and "TIME_STEP=5e-05" in repr(one)
    with pytest.raises(TypeError):
        hash(one)
    with pytest.raises(AttributeError):
        one.other = 1


def test_time_step_default_is_asked_for_every_log(monkeypatch):
    monkeypatch.setattr(_twin_runtime, "_DTWIN_DEFAULT_TIME_STEP_S", 0.001)
    assert VirtualActuatorLog().TIME_STEP == 0.001


def test_constructor_by_position_and_keyword():
    log = VirtualActuatorLog(*([[1.0]] * 65), 0.5, time_start=3.0)
    assert (log.enable, log.time, log.TIME_STEP, log.time_start) == ([1.0], [1.0], 0.5, 3.0)


# ---- _append -------------------------------------------------------------------------


def test_append_samples_every_field_exactly_as_read():
    w = numbered_wrapper()
    log = VirtualActuatorLog()
    log._append(w)
    for name, path in SIGNALS:
        view, field = path.split(".")
        value = getattr(getattr(w, view), field)
        assert getattr(log, name) == [value] and type(getattr(log, name)[0]) is type(value), name
    # later model changes leave the stored sample alone
    w.info.T_fb = -99.0
    log._append(act=w)
    assert log.T_fb[0] == 2.5 and log.T_fb[1] == -99.0


@pytest.mark.parametrize(
    "time_step, time_start, stamps",
    [(None, None, [0.0, 5e-05, 0.0001]), (0.001, 2.0, [2.0, 2.001, 2.002])],
)
def test_stamps(time_step, time_start, stamps):
    log = VirtualActuatorLog()
    if time_step is not None:
        log.TIME_STEP, log.time_start = time_step, time_start
    w = FakeWrapper()
    for _ in stamps:
        log._append(w)
    assert log.time == stamps
    assert log.T_fb == [0.0] * 3  # no model step in between: identical samples


def test_stamp_counts_samples_with_the_current_step():
    log, w = VirtualActuatorLog(), FakeWrapper()
    for _ in range(10):
        log._append(w)
    log.TIME_STEP = 0.001
    log._append(w)
    assert log.time[-1] == 0.01


@pytest.mark.parametrize("missing", OPTIONAL)
def test_absent_optional_input_is_the_module_nan(missing):
    log = VirtualActuatorLog()
    for _ in range(2):
        log._append(FakeWrapper(without=(missing,)))
    column = dict((path, name) for name, path in SIGNALS)[missing]
    assert all(value is vv.nan for value in getattr(log, column))
    assert {len(getattr(log, name)) for name in LISTS} == {2}


def _without_debug():
    w = FakeWrapper()
    del w.debug
    return w


def test_missing_view_raises_after_the_earlier_columns():
    log = VirtualActuatorLog()
    with pytest.raises(AttributeError):
        log._append(_without_debug())
    lengths = {name: len(getattr(log, name)) for name in LISTS}
    assert all(lengths[name] == (0 if name.startswith("debug_") else 1) for name in LISTS)
    log._append(FakeWrapper())
    assert log.time == [0.0, 5e-05]  # stamps count the samples of T_fb


def test_append_arguments():
    log = VirtualActuatorLog()
    with pytest.raises(TypeError):
        log._append()
    with pytest.raises(TypeError):
        log._append(FakeWrapper(), FakeWrapper())
    with pytest.raises(TypeError):
        log._append(wrapper=FakeWrapper())
    assert VirtualActuatorLog._append.__annotations__ == {"act": "ActuatorWrapper", "return": "None"}
