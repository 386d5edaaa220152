"""VelmorActuatorVirtual: construction, identity, model selection, address, connection, twin paths."""

import logging
import math
from pathlib import Path
from types import SimpleNamespace

import pytest
from support.fake_wrapper import FakeWrapper, call, fake, virtual  # noqa: F401

import vlx_api.velmor_actuator_virtual as virtual_module
from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

NOT_CONFIGURED = "Actuator not configured. Call set_actuator(...) first."
NOT_CONNECTED = "Actuator not connected. Call connect() first."


# ---- construction --------------------------------------------------------------


def test_new_actuator_state_in_order():
    act = VelmorActuatorVirtual()
    assert list(vars(act)) == [
        "logger", "_address", "_feedback_callback", "_error_callback", "_feedback", "_low_feedback",
        "_connected", "_got_pong", "_got_parameters", "_model", "_parameters", "_can_high_speed",
        "_current_mode", "actuator", "_configured_model_name", "_enabled", "_mode", "_setpoint",
        "_load_value", "_feedback_items", "_feedback_rate_divider", "_latest_feedback",
        "_simulation_step_count", "_torque_performance", "_speed_performance",
        "_tracked_numeric_values", "telemetry_log",
    ]  # fmt: skip
    assert (act.address, act.model, act.version, act.actuator) == (None, "virtual", "virtual", None)
    assert act._mode is act.Mode.POSITION and act._current_mode is None
    assert act._feedback_rate_divider == 20 and type(act._feedback_rate_divider) is int
    assert (act._setpoint, act._load_value, act._enabled, act._connected) == (0.0, 0.0, False, False)
    assert act._torque_performance is act.TorquePerformance.BALANCED
    assert act._speed_performance is act.SpeedPerformance.BALANCED
    assert isinstance(act.telemetry_log, virtual_module.VirtualActuatorLog)
    assert act.logger is logging.getLogger("vlx_api._velmor_actuator_base")


def test_tracked_defaults_hold_the_module_nan_and_are_copied_per_instance():
    P = VelmorActuatorVirtual.VLX_Parameters
    nan = math.nan
    expected = {
        P.FF_GAIN: nan, P.PROFILE_SPEED_MAX_RAD_S: nan, P.PROFILE_TORQUE_MAX_NM: nan, P.SPEED_CUTOFF: nan,
        P.CURRENT_CUTOFF: nan, P.INVERT_FLAG: 0.0, P.CAN_HIGH_SPEED: 0.0, P.SERIAL_NUMBER: nan,
        P.FIRMWARE_VERSION: nan, P.DEVICE_MODEL: nan, P.CONTROL_VERSION: nan,
    }  # fmt: skip
    table = VelmorActuatorVirtual._TRACKED_NUMERIC_DEFAULTS
    assert table == expected and list(table) == list(expected)  # == holds only with the very nan object
    one, two = VelmorActuatorVirtual(), VelmorActuatorVirtual()
    assert one._tracked_numeric_values == expected
    for name in ("_tracked_numeric_values", "_feedback_items", "_latest_feedback", "telemetry_log"):
        assert getattr(one, name) is not getattr(two, name)
    assert one._tracked_numeric_values is not table


def test_class_annotations_and_docstring():
    assert VelmorActuatorVirtual.__annotations__ == {"actuator": "Any | None", "telemetry_log": "VirtualActuatorLog"}
    assert VelmorActuatorVirtual.__bases__ == (virtual_module.VelmorActuatorBase,)
    doc = VelmorActuatorVirtual.__doc__
    for difference in (
        "the digital-twin library must be selected before connecting",
        "the simulator must be stepped explicitly",
        "the external load must be provided by software",
    ):
        assert difference in doc


def test_construction_survives_a_replaced_module_class(monkeypatch):
    class Subclass(VelmorActuatorVirtual):
        pass

    monkeypatch.setattr(virtual_module, "VelmorActuatorVirtual", object)
    for cls in (VelmorActuatorVirtual, Subclass):
        assert cls(address=0x20).address == 0x20


@pytest.mark.parametrize("given, expected", [(16.9, 16), (True, 1), (0x20, 0x20), (None, None)])
def test_address_is_converted_to_int(given, expected):
    act = VelmorActuatorVirtual(address=given)
    assert act.address == expected and type(act.address) is type(expected)


def test_address_of_wrong_type_is_refused():
    with pytest.raises(TypeError, match="^address must be int, not str$"):
        VelmorActuatorVirtual(address="16")


def test_given_wrapper_gets_the_address_once_and_keeps_its_step_time():
    with_address = FakeWrapper()
    with_address.time_step = 1e-4
    act = VelmorActuatorVirtual(with_address, 0x10, logging.getLogger("mine"))
    assert act.actuator is with_address and act.logger.name == "mine"
    assert with_address.calls == [call("set_address", 16)]
    assert act.telemetry_log.TIME_STEP == 5e-05  # only model selection copies the step time
    without_address = FakeWrapper()
    VelmorActuatorVirtual(adapter_handler=without_address)
    assert without_address.calls == []


# ---- identity ----------------------------------------------------------------------


def test_model_prefers_the_recorded_name_then_the_wrapper_then_virtual(virtual, fake):
    assert virtual.model == "FAKE_MOTOR"
    virtual._configured_model_name = "VLXTWIN_30"
    assert virtual.model == "VLXTWIN_30"
    virtual._configured_model_name = ""
    assert virtual.model == "FAKE_MOTOR"
    fake.motor_model = 42
    assert virtual.model == "42"
    bare = VelmorActuatorVirtual(FakeWrapper(without=("get_motor_model",)))
    assert bare.model == "virtual"
    del bare._model
    assert bare.model == "virtual"


@pytest.mark.parametrize(
    "without, expected, asked",
    [
        ((), "fake-commits", "get_dtwin_version"),
        (("get_dtwin_version",), "fake-commits", "get_submodule_commits"),
        (("get_dtwin_version", "get_submodule_commits"), "virtual", None),
    ],
)
def test_version_falls_back_by_ability(without, expected, asked):
    wrapper = FakeWrapper(without=without)
    act = VelmorActuatorVirtual(wrapper)
    assert act.version == expected and act.get_model_version() == expected
    assert wrapper.names() == ([asked, asked] if asked else [])


# ---- model selection ------------------------------------------------------------------


@pytest.fixture
def catalogue(monkeypatch, tmp_path):
    """Module globals replaced: wrappers are fakes, the catalogue and artifacts are tables."""
    made = []

    def wrapper_factory(library, bindings):
        if "broken" in library:
            raise ImportError("Could not load digital-twin bindings from " + bindings)
        wrapper = FakeWrapper()
        if "flaky" in library:
            wrapper.fail["get_sim_time_step_s"] = OSError("no step time")
        wrapper.paths = (library, bindings)
        wrapper.time_step = 1e-4
        made.append(wrapper)
        return wrapper

    library, bindings = tmp_path / "libM.so", tmp_path / "bindings_M.py"
    for made_file in (library, bindings, tmp_path / "broken.so", tmp_path / "flaky.so"):
        made_file.touch()
    entries = {
        "M": SimpleNamespace(dtwin_paths=SimpleNamespace(library=library, py_bindings=bindings)),
        "BROKEN": SimpleNamespace(dtwin_paths=SimpleNamespace(library=tmp_path / "broken.so", py_bindings=bindings)),
        "FLAKY": SimpleNamespace(dtwin_paths=SimpleNamespace(library=tmp_path / "flaky.so", py_bindings=bindings)),
        "NO_PATHS": SimpleNamespace(dtwin_paths=None),
        "HALF": SimpleNamespace(dtwin_paths=SimpleNamespace(library=library, py_bindings=None)),
        "GONE": SimpleNamespace(dtwin_paths=SimpleNamespace(library=tmp_path / "x.so", py_bindings=tmp_path / "x.py")),
        "NO_BINDINGS": SimpleNamespace(dtwin_paths=SimpleNamespace(library=library, py_bindings=tmp_path / "x.py")),
    }
    asked = []

    def get_actuator_spec(*args, **kwargs):
        asked.append(("spec", args, kwargs))
        if args[0] not in entries:
            raise KeyError(f"Actuator '{args[0]}' not found. Available: M")
        return entries[args[0]]

    def resolve_dtwin_artifacts(*args, **kwargs):
        asked.append(("resolve", args, kwargs))
        if args[0] == "HALF":
            return SimpleNamespace(library=None, py_bindings=bindings)
        return SimpleNamespace(library=str(library), py_bindings=str(bindings))

    monkeypatch.setattr(virtual_module, "ActuatorWrapper", wrapper_factory)
    monkeypatch.setattr(virtual_module, "get_actuator_spec", get_actuator_spec)
    monkeypatch.setattr(virtual_module, "resolve_dtwin_artifacts", resolve_dtwin_artifacts)
    return SimpleNamespace(made=made, asked=asked, library=library, bindings=bindings, tmp=tmp_path)


def test_set_actuator_through_the_artifacts(catalogue):
    act = VelmorActuatorVirtual(address=0x10)
    wrapper = act.set_actuator("M", None, "/roots/first")
    assert catalogue.asked == [("resolve", ("M", "/roots/first"), {})]
    assert wrapper is act.actuator is catalogue.made[0]
    assert wrapper.paths == (str(catalogue.library), str(catalogue.bindings))
    assert wrapper.calls == [call("set_address", 16), call("get_sim_time_step_s")]
    assert act.telemetry_log.TIME_STEP == 1e-4 and act.get_sim_time_step_s() == 1e-4
    assert act.model == "M" and wrapper.names()[-1] == "get_sim_time_step_s"


def test_set_actuator_through_the_catalogue_ignores_the_bindings_root(catalogue):
    act = VelmorActuatorVirtual()
    wrapper = act.set_actuator("M", "catalogue.yaml", "/ignored")
    assert catalogue.asked == [("spec", ("M", "catalogue.yaml"), {})]
    assert wrapper.paths == (str(catalogue.library), str(catalogue.bindings))
    assert wrapper.calls == [call("get_sim_time_step_s")]  # no address, no set_address
    assert act.model == "M"


@pytest.mark.parametrize(
    "name, catalogue_file, error, text",
    [
        ("NO_PATHS", "c.yaml", ValueError, "Actuator 'NO_PATHS' has no digital-twin paths"),
        ("HALF", "c.yaml", ValueError, "Actuator 'HALF' has incomplete digital-twin paths"),
        ("HALF", None, ValueError, "Actuator 'HALF' has incomplete digital-twin paths"),
        ("GONE", "c.yaml", FileNotFoundError, "Library not found: {tmp}/x.so"),
        ("NO_BINDINGS", "c.yaml", FileNotFoundError, "Bindings not found: {tmp}/x.py"),
        ("UNKNOWN", "c.yaml", KeyError, "\"Actuator 'UNKNOWN' not found. Available: M\""),
        ("BROKEN", "c.yaml", ImportError, "Could not load digital-twin bindings from {bindings}"),
    ],
)
def test_failed_selection_keeps_the_loaded_model(catalogue, name, catalogue_file, error, text):
    act = VelmorActuatorVirtual()
    first = act.set_actuator("M", "c.yaml")
    with pytest.raises(error) as raised:
        act.set_actuator(name, catalogue_file)
    assert str(raised.value) == text.format(tmp=catalogue.tmp, bindings=catalogue.bindings)
    assert act.actuator is first and act.model == "M"


def test_selection_failing_after_the_wrapper_was_installed_names_the_new_model(catalogue):
    act = VelmorActuatorVirtual()
    act.set_actuator("M", "c.yaml")
    with pytest.raises(OSError, match="no step time"):
        act.set_actuator("FLAKY", "c.yaml")
    assert act.actuator is catalogue.made[-1] and act.model == "FLAKY"


def test_model_name_must_be_text(catalogue):
    act = VelmorActuatorVirtual()
    with pytest.raises(TypeError, match="^model_name must be str, not PosixPath$"):
        act.set_actuator(Path("M"))
    assert catalogue.asked == []


def test_selection_by_paths_converts_to_text_and_keeps_the_recorded_name(catalogue):
    act = VelmorActuatorVirtual(address=0x20)
    act.set_actuator("M")
    act.change_mode(act.Mode.SPEED)
    act.connect()
    previous = act.actuator
    wrapper = act.set_actuator_from_paths(catalogue.tmp / "libOther.so", str(catalogue.bindings))
    assert wrapper.paths == (str(catalogue.tmp / "libOther.so"), str(catalogue.bindings))
    assert wrapper.calls == [call("set_address", 0x20), call("get_sim_time_step_s")]
    assert act.model == "M" and act.connected and act._mode is act.Mode.SPEED
    assert previous.names() == ["set_address", "get_sim_time_step_s", "set_address"]  # not terminated


def test_selection_goes_through_the_instance(catalogue):
    seen = []

    class Traced(VelmorActuatorVirtual):
        def set_actuator_from_paths(self, library_path, bindings_path):
            seen.append((library_path, bindings_path))
            return super().set_actuator_from_paths(library_path, bindings_path)

    Traced().set_actuator("M", "c.yaml")
    assert seen == [(catalogue.library, catalogue.bindings)]


def test_discover_available_actuators(monkeypatch):
    asked = []

    def listing(*args):
        asked.append(args)
        if args[0] == "missing":
            raise FileNotFoundError("Could not find DTwin bindings.")
        if args[0] == "broken":
            raise PermissionError("denied")
        return ["A", "B"]

    monkeypatch.setattr(virtual_module, "list_available_dtwin_artifacts", listing)
    assert VelmorActuatorVirtual.discover_available_actuators("root") == ["A", "B"]
    assert VelmorActuatorVirtual.discover_available_actuators("missing") == []
    with pytest.raises(PermissionError):
        VelmorActuatorVirtual.discover_available_actuators("broken")
    assert asked == [("root",), ("missing",), ("broken",)]


# ---- address ------------------------------------------------------------------------


def test_change_address(virtual, fake, caplog):
    virtual.change_address(16382.7)
    assert virtual.address == 16382 and fake.calls == [call("set_address", 16382)]
    with caplog.at_level(logging.WARNING):
        virtual.change_address(16382)
    assert [r.getMessage() for r in caplog.records] == ["New address is the same as the current address 16382"]
    assert len(fake.calls) == 1
    for bad in (15, 16383):
        with pytest.raises(ValueError) as raised:
            virtual.change_address(bad)
        assert str(raised.value) == f"Invalid new address {bad}. Address must be between 0x10 and 0x3FFE."
    with pytest.raises(TypeError, match="^new_address must be int, not str$"):
        virtual.change_address("16")
    assert virtual.address == 16382 and len(fake.calls) == 1


def test_change_address_without_a_model_or_an_address():
    act = VelmorActuatorVirtual()
    act.change_address(16)
    assert act.address == 16


# ---- time step ----------------------------------------------------------------------


def test_sim_time_step(fake):
    act = VelmorActuatorVirtual()
    assert act.get_sim_time_step_s() == 5e-05
    act.telemetry_log.TIME_STEP = 2
    assert act.get_sim_time_step_s() == 2.0 and type(act.get_sim_time_step_s()) is float
    fake.time_step = 1
    act.actuator = fake
    assert act.get_sim_time_step_s() == 1.0 and type(act.get_sim_time_step_s()) is float
    act.actuator = FakeWrapper(without=("get_sim_time_step_s",))
    assert act.get_sim_time_step_s() == 2.0


# ---- connection and lazy initialisation -------------------------------------------------


def test_connection_lifecycle_calls(virtual, fake):
    assert virtual.send_ping() is False
    assert virtual.connect() is True and virtual.connected and virtual.send_ping() is True
    assert fake.calls == [call("set_address", 16)] and not fake._initialized
    virtual.start()
    virtual.start()
    assert fake.calls[1:] == [
        call("initialize", 7), call("set_enable", False), call("set_enable", True), call("set_enable", True),
    ]  # fmt: skip
    assert virtual._enabled is True
    fake.calls.clear()
    virtual.disconnect()
    assert fake.calls == [call("set_enable", False), call("terminate")]
    assert (virtual.connected, virtual._enabled, virtual.actuator) == (False, False, fake)
    assert virtual.send_ping() is False
    fake.calls.clear()
    virtual.connect()
    virtual.set_home_position()  # the same wrapper is initialised again, in the mode of that moment
    assert fake.calls == [call("set_address", 16), call("initialize", 7), call("set_enable", False),
                          call("set_home_position")]  # fmt: skip


def test_initialisation_takes_the_mode_and_enable_request_of_that_moment(virtual, fake):
    virtual.change_mode(virtual.Mode.TORQUE)
    virtual.connect()
    virtual._enabled = True
    virtual._ensure_initialized()
    virtual._ensure_initialized()
    assert fake.calls == [call("set_address", 16), call("initialize", 5), call("set_enable", True)]


def test_without_a_model_or_a_connection():
    act = VelmorActuatorVirtual()
    for method in ("connect", "start", "set_home_position", "_ensure_initialized", "_require_actuator"):
        with pytest.raises(ValueError) as raised:
            getattr(act, method)()
        assert str(raised.value) == NOT_CONFIGURED
    assert not act.connected
    act.stop()
    act.disconnect()
    assert (act._enabled, act.send_ping()) == (False, False)
    act.actuator = wrapper = FakeWrapper()
    for method in ("start", "set_home_position"):
        with pytest.raises(RuntimeError) as raised:
            getattr(act, method)()
        assert str(raised.value) == NOT_CONNECTED
    assert wrapper.calls == [] and act._enabled is False


def test_uninitialised_model_is_left_alone(virtual, fake):
    virtual.connect()
    virtual._enabled = True
    fake.calls.clear()
    virtual.stop()
    assert fake.calls == [] and virtual._enabled is False
    virtual._enabled = True
    virtual.disconnect()
    assert fake.calls == [] and virtual._enabled is True and not virtual.connected


def test_initialised_flag_is_read_from_the_wrapper_only():
    ready = FakeWrapper()
    ready.initialize(7)
    ready.calls.clear()
    act = VelmorActuatorVirtual(ready)
    act.stop()  # not connected, but the wrapper is initialised
    act.connect()
    act.start()
    assert ready.names() == ["set_enable", "set_enable"]
    assert "_initialized" not in vars(act)
    flagless = FakeWrapper(without=("_initialized",))
    act = VelmorActuatorVirtual(flagless)
    act.connect()
    act.start()
    with pytest.raises(RuntimeError, match="already initialized"):
        act.start()  # counts as never initialised: the wrapper's own refusal passes on
    assert flagless.names()[:3] == ["initialize", "set_enable", "set_enable"]


@pytest.mark.parametrize("method", ["connect", "send_ping"])
def test_timeout_is_converted_and_ignored(virtual, fake, method):
    with pytest.raises(TypeError, match="^timeout must be float, not str$"):
        getattr(virtual, method)("1")
    assert not virtual.connected and fake.calls == []
    getattr(virtual, method)(timeout=0)


def test_failures_pass_on(virtual, fake):
    virtual.connect()
    fake.fail["initialize"] = RuntimeError("warm-up failed")
    with pytest.raises(RuntimeError, match="warm-up failed"):
        virtual.start()
    assert virtual._enabled is False and fake.names()[-1] == "initialize"
    del fake.fail["initialize"]
    virtual.start()
    fake.fail["terminate"] = OSError("gone")
    with pytest.raises(OSError):
        virtual.disconnect()
    assert virtual._enabled is False and virtual.connected


def test_connection_reaches_the_wrapper_through_the_instance(fake):
    other = FakeWrapper()

    class Redirected(VelmorActuatorVirtual):
        def _require_actuator(self):
            return other

    act = Redirected(fake, 0x10)
    act.connect()
    act.start()
    assert other.names() == ["set_address", "initialize", "set_enable", "set_enable"]


# ---- twin paths and value tests ------------------------------------------------------------


def test_read_and_write_paths(virtual, fake):
    fake.meas.turn = 3
    fake.debug.i_max = True
    assert virtual._read_path("meas.turn") == 3.0 and type(virtual._read_path("meas.turn")) is float
    assert virtual._read_path("debug.i_max") == 1.0
    virtual._write_path("lim.lim_T", 2)
    assert fake.lim.lim_T == 2.0 and type(fake.lim.lim_T) is float
    assert virtual._read_path("lim.lim_T") == 2.0
    virtual._write_path(path="imp.K_stiff", value=True)
    assert fake.imp.K_stiff == 1.0
    assert fake.calls == []
    with pytest.raises(AttributeError):
        virtual._read_path("inp.nothing")
    with pytest.raises(AttributeError):
        VelmorActuatorVirtual(FakeWrapper(without=("inp.T_ADC",)))._read_path("inp.T_ADC")


@pytest.mark.parametrize(
    "call_path, error",
    [
        (lambda act: act._read_path(b"meas.pos"), "path must be str, not bytes"),
        (lambda act: act._write_path(Path("lim.lim_T"), 1.0), "path must be str, not PosixPath"),
        (lambda act: act._write_path("lim.lim_T", "1.0"), "value must be float, not str"),
        (lambda act: act._write_path("lim.lim_T", None), "value must be float, not NoneType"),
    ],
)
def test_path_arguments_are_checked_first(virtual, fake, call_path, error):
    with pytest.raises(TypeError) as raised:
        call_path(virtual)
    assert str(raised.value) == error and fake.lim.lim_T == 34.0


def test_paths_need_a_model():
    act = VelmorActuatorVirtual()
    for attempt in (lambda: act._read_path("meas.pos"), lambda: act._write_path("anything", 1.0)):
        with pytest.raises(ValueError) as raised:
            attempt()
        assert str(raised.value) == NOT_CONFIGURED


@pytest.mark.parametrize(
    "method, value, expected",
    [
        ("_safe_divisor", 0, 1.0),
        ("_safe_divisor", -0.0, 1.0),
        ("_safe_divisor", 2, 2.0),
        ("_safe_divisor", math.inf, math.inf),
        ("_bool_to_float", None, 0.0),
        ("_bool_to_float", math.nan, 1.0),
        ("_bool_to_float", [], 0.0),
        ("_is_nan", 5, False),
        ("_is_nan", math.nan, True),
        ("_is_nan", True, False),
    ],
)
def test_value_tests(method, value, expected):
    result = getattr(VelmorActuatorVirtual, method)(value)
    assert result == expected and type(result) is type(expected)


def test_value_tests_convert_like_float_arguments():
    assert math.isnan(VelmorActuatorVirtual._safe_divisor(math.nan))
    assert VelmorActuatorVirtual._safe_divisor(math.nan) is math.nan  # the float itself
    for method in ("_safe_divisor", "_is_nan"):
        for bad, name in ((None, "NoneType"), ("1", "str")):
            with pytest.raises(TypeError) as raised:
                getattr(VelmorActuatorVirtual, method)(bad)
            assert str(raised.value) == f"value must be float, not {name}"


def test_is_nan_uses_the_module_isnan_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(virtual_module, "isnan", lambda value: seen.append(value) or False)
    assert VelmorActuatorVirtual._is_nan(math.nan) is False
    assert seen[0] is math.nan

