"""VelmorActuatorVirtual: the state readers."""

import math

import pytest
from support import reference_twin
from support.fake_wrapper import VIEW_FIELDS, FakeWrapper, fake, virtual  # noqa: F401  (fixtures)

import vlx_api.velmor_actuator_virtual as virtual_module
from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

P = VelmorActuatorVirtual.VLX_Parameters

# reader, structure view, keys in order, type of every value
FLAT_READERS = [
    ("get_info", "info", ["enable", "temp_winding", "T_fb", "T_ref", "id_fb", "id_ref", "iq_fb", "iq_ref",
                          "pos_fb", "pos_ref", "spd_fb", "spd_ref", "vd_ref", "vq_ref"]),
    ("get_motor_state", "motor", ["m_Te", "m_Tl", "m_acc", "m_eff_elec", "m_eff_mec", "m_i_dc", "m_ia", "m_ib",
                                  "m_ic", "m_id", "m_iq", "m_pos1", "m_pos2", "m_pwr_dc", "m_pwr_elec",
                                  "m_pwr_mec", "m_spd1", "m_spd2", "m_va", "m_vb", "m_vc", "m_vd", "m_vq"]),
    ("get_measurements", "meas", ["turn", "turn2", "T", "e_pos", "pos", "pos2", "spd", "spd2"]),
    ("get_debug_flags", "debug", ["T_fb_max", "T_ref_max", "i_max", "pos_fb_max", "pos_fb_min", "pos_ref_max",
                                  "pos_ref_min", "spd_fb_max", "spd_ref_max", "spd_ref_min"]),
]

ALL_PARAMETERS_KEYS = {
    "pid": ["pos_kp", "pos_ki", "pos_kd", "spd_kp", "spd_ki", "id_kp", "id_ki", "ff_gain"],
    "impedance": ["k_stiff", "k_damp", "t_ff", "j_imp"],
    "limits": ["lim_T", "lim_pos_max", "lim_pos_min", "lim_spd_max", "lim_spd_min"],
    "profile": ["prof_pos_max", "prof_pos_min", "prof_spd_max", "prof_spd_min"],
    "filter": ["speed_cutoff", "current_cutoff"],
}

READERS = [name for name, _, _ in FLAT_READERS] + ["get_all_parameters"]


def _expected_type(reader, key):
    if reader == "get_debug_flags":
        return bool
    if key in ("turn", "turn2"):
        return int
    return float


@pytest.mark.parametrize("reader, view, keys", FLAT_READERS, ids=[r[0] for r in FLAT_READERS])
def test_flat_readers_keys_order_values_and_types(virtual, fake, reader, view, keys):
    # Distinct raw values of other types, so each key is seen reading its own field.
    for index, key in enumerate(keys):
        setattr(getattr(fake, view), key, index % 2 if reader == "get_debug_flags" else index + 1)
    result = getattr(virtual, reader)()
    assert list(result) == keys
    for index, key in enumerate(keys):
        assert type(result[key]) is _expected_type(reader, key)
        assert result[key] == (bool(index % 2) if reader == "get_debug_flags" else index + 1)


def test_conversions_of_odd_field_values(virtual, fake):
    fake.meas.turn, fake.meas.turn2 = 3.9, -2.7
    fake.info.enable = True
    fake.debug.i_max = 0.5
    assert (virtual.get_measurements()["turn"], virtual.get_measurements()["turn2"]) == (3, -2)
    assert virtual.get_info()["enable"] == 1.0 and type(virtual.get_info()["enable"]) is float
    assert virtual.get_debug_flags()["i_max"] is True


class Count(int):
    pass


class Reading(float):
    pass


# Field values of subclasses of int and float: a reader hands out what int()
# and float() give, exact ints and floats, never the field's own object.
@pytest.mark.parametrize("raw", [True, Count(3), Reading(2.75)], ids=["bool", "int subclass", "float subclass"])
def test_values_are_exact_ints_and_floats(virtual, fake, raw):
    for view in ("info", "motor", "meas", "pid", "imp", "lim"):
        for field in VIEW_FIELDS[view]:
            setattr(getattr(fake, view), field, raw)
    results = {reader: getattr(virtual, reader)() for reader, _, _ in FLAT_READERS if reader != "get_debug_flags"}
    groups = virtual.get_all_parameters()
    results.update({group: groups[group] for group in ("pid", "impedance", "limits", "profile")})
    for values in results.values():
        for key, value in values.items():
            exact = int if key in ("turn", "turn2") else float
            assert type(value) is exact and value == exact(raw), key


# The other values the actuator hands out as float(...) of an object it does
# not make: a twin field, a wrapper's answer, the local store, its own state.
@pytest.mark.parametrize(
    "prepare, read",
    [
        (lambda a, w: setattr(w.meas, "pos", Reading(2.75)), lambda a: a._read_path("meas.pos")),
        (lambda a, w: setattr(w.lim, "lim_T", Reading(2.75)), lambda a: a.get_parameters([P.LIM_TORQUE])[P.LIM_TORQUE]),
        (lambda a, w: setattr(w, "get_feedforward_gain", lambda: Reading(2.75)), lambda a: a._get_feedforward_gain()),
        (lambda a, w: setattr(w, "time_step", Reading(2.75)), lambda a: a.get_sim_time_step_s()),
        (lambda a, w: setattr(w, "get_filter_cutoffs", lambda: {"speed_cutoff": Reading(2.75)}),
         lambda a: a._get_filter_cutoff("speed_cutoff")),
        (lambda a, w: setattr(a, "_setpoint", Reading(2.75)), lambda a: a.get_parameters([P.SETPOINT])[P.SETPOINT]),
        (lambda a, w: a._tracked_numeric_values.update({P.CAN_HIGH_SPEED: Reading(2.75)}),
         lambda a: a.get_parameters([P.CAN_HIGH_SPEED])[P.CAN_HIGH_SPEED]),
        (lambda a, w: a._tracked_numeric_values.update({P.PROFILE_SPEED_MAX_RAD_S: Reading(2.75)}),
         lambda a: a.get_parameters([P.PROFILE_SPEED_MAX_RAD_S])[P.PROFILE_SPEED_MAX_RAD_S]),
    ],
    ids=["path", "twin parameter", "feed-forward gain", "time step", "filter cut-off", "setpoint", "CAN high speed",
         "local store"],
)  # fmt: skip
def test_other_values_handed_out_are_exact_floats(virtual, fake, prepare, read):
    prepare(virtual, fake)
    value = read(virtual)
    assert type(value) is float and value == 2.75


def test_all_parameters_groups_from_the_views(virtual, fake):
    result = virtual.get_all_parameters()
    assert {group: list(values) for group, values in result.items()} == ALL_PARAMETERS_KEYS
    pid, imp, lim = VIEW_FIELDS["pid"], VIEW_FIELDS["imp"], VIEW_FIELDS["lim"]
    assert result["pid"] == {"pos_kp": pid["pos_Kp"], "pos_ki": pid["pos_Ki"], "pos_kd": pid["pos_Kd"],
                             "spd_kp": pid["spd_Kp"], "spd_ki": pid["spd_Ki"], "id_kp": pid["id_Kp"],
                             "id_ki": pid["id_Ki"], "ff_gain": pid["FF_gain"]}
    assert result["impedance"] == {"k_stiff": imp["K_stiff"], "k_damp": imp["K_damp"], "t_ff": imp["T_FF"],
                                   "j_imp": imp["J_imp"]}
    assert result["limits"] == {key: lim[key] for key in ALL_PARAMETERS_KEYS["limits"]}
    assert result["profile"] == {key: lim[key] for key in ALL_PARAMETERS_KEYS["profile"]}
    assert result["filter"] == {"speed_cutoff": 500.0, "current_cutoff": 5000.0}


def test_filter_group_is_the_wrappers_answer_uncopied(virtual, fake):
    answer = {"speed_cutoff": math.nan, "current_cutoff": 1.0}
    fake.get_filter_cutoffs = lambda: answer
    assert virtual.get_all_parameters()["filter"] is answer


def test_fallbacks_of_a_twin_without_the_optional_parts(monkeypatch):
    wrapper = FakeWrapper(without=("pid.pos_Ki", "pid.pos_Kd", "pid.FF_gain", "imp.J_imp", "get_filter_cutoffs"))
    actuator = VelmorActuatorVirtual(wrapper)
    marker = float("nan")
    monkeypatch.setattr(virtual_module, "nan", marker)  # read when called, not when built
    gain, speed, current = 0.125, 300.5, 4000.25
    store = actuator._tracked_numeric_values
    store[P.FF_GAIN], store[P.SPEED_CUTOFF], store[P.CURRENT_CUTOFF] = gain, speed, current
    result = actuator.get_all_parameters()
    assert result["pid"]["pos_ki"] is marker and result["pid"]["pos_kd"] is marker
    assert result["impedance"]["j_imp"] is marker
    assert result["pid"]["ff_gain"] is gain
    assert result["filter"]["speed_cutoff"] is speed and result["filter"]["current_cutoff"] is current
    assert list(result["filter"]) == ["speed_cutoff", "current_cutoff"]


def test_ff_gain_without_the_field_follows_the_feedforward_setter():
    actuator = VelmorActuatorVirtual(FakeWrapper(without=("pid.FF_gain",)))
    assert math.isnan(actuator.get_all_parameters()["pid"]["ff_gain"])
    actuator.change_speed_setpoint(1.0, FF_gain=0.5)
    assert actuator.get_all_parameters()["pid"]["ff_gain"] == 0.5


@pytest.mark.parametrize("reader, missing", [
    ("get_info", "info.T_fb"), ("get_motor_state", "motor.m_vq"), ("get_measurements", "meas.turn"),
    ("get_debug_flags", "debug.i_max"), ("get_all_parameters", "pid.id_Ki"), ("get_all_parameters", "lim.lim_T"),
])
def test_a_missing_required_field_raises(reader, missing):
    actuator = VelmorActuatorVirtual(FakeWrapper(without=(missing,)))
    with pytest.raises(AttributeError):
        getattr(actuator, reader)()


def test_a_value_that_does_not_convert_raises(virtual, fake):
    fake.meas.pos = "x"
    with pytest.raises(ValueError):
        virtual.get_measurements()


@pytest.mark.parametrize("reader", READERS)
def test_readers_need_a_model_and_take_no_arguments(reader):
    actuator = VelmorActuatorVirtual()
    with pytest.raises(ValueError, match=r"^Actuator not configured\. Call set_actuator\(\.\.\.\) first\.$"):
        getattr(actuator, reader)()
    with pytest.raises(TypeError):
        getattr(actuator, reader)(1)


@pytest.mark.parametrize("reader", READERS)
def test_readers_change_nothing_and_hand_out_fresh_dicts(virtual, fake, reader):
    first = getattr(virtual, reader)()
    first.clear()
    second = getattr(virtual, reader)()
    assert second and second is not getattr(virtual, reader)()
    assert set(fake.names()) <= {"get_filter_cutoffs"}
    assert virtual._simulation_step_count == 0 and not virtual.connected


# ---- the reference twin, both variants ----------------------------------------------------


@pytest.mark.parametrize("model", [reference_twin.FULL, reference_twin.MINIMAL])
def test_reference_twin_readers_before_connect(model):
    actuator = VelmorActuatorVirtual()
    wrapper = actuator.set_actuator_from_paths(*reference_twin.require(model))
    for reader, view, keys in FLAT_READERS:
        result = getattr(actuator, reader)()
        assert list(result) == keys
        assert all(type(result[key]) is _expected_type(reader, key) for key in keys)
        if reader != "get_debug_flags":
            assert all(result[key] == getattr(getattr(wrapper, view), key) for key in keys)
    result = actuator.get_all_parameters()
    assert {group: list(values) for group, values in result.items()} == ALL_PARAMETERS_KEYS
    assert result["limits"]["lim_T"] == wrapper.lim.lim_T
    full = model == reference_twin.FULL
    optional = [result["pid"]["pos_ki"], result["pid"]["pos_kd"], result["impedance"]["j_imp"]]
    assert all(math.isnan(v) for v in optional) is not full
    # The runtime's wrapper always answers for the filter, NaN without one.
    assert all(math.isnan(v) for v in result["filter"].values()) is not full
    # Without the gain field the gain comes from the actuator's own store.
    actuator._set_feedforward_gain(0.25)
    assert actuator.get_all_parameters()["pid"]["ff_gain"] == 0.25
    assert wrapper._initialized is False
