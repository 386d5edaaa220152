import enum
import importlib
import inspect
import logging
import sys

import pytest
from vlx_api._velmor_actuator_base import VelmorActuatorBase as Base

from vlx_api import _velmor_actuator_base as base_module

ENUM_SIZES = {
    "Mode": 7, "Rates": 12, "TorquePerformance": 3, "SpeedPerformance": 4,
    "_VLX_Actions": 27, "VLX_Parameters": 31, "VLX_Items": 52, "_VLX_Other": 3,
}


class Actuator(Base):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.stops = 0

    def stop(self):
        self.stops += 1
        self.logger.info("stop")


def test_vocabulary_kinds_and_order():
    for name, size in ENUM_SIZES.items():
        e = getattr(Base, name)
        assert issubclass(e, enum.Enum) and not issubclass(e, int)
        assert e.__qualname__ == f"VelmorActuatorBase.{name}"
        assert e.__module__ == "vlx_api._velmor_actuator_base"
        assert len(list(e)) == size
        assert len({m.value for m in e}) == size
    assert Base.Mode.TORQUE != 5 and Base.Mode(5) is Base.Mode.TORQUE
    items = list(Base.VLX_Items)
    assert items[12] is Base.VLX_Items.POSITION_FB_INTERNAL and items[13] is Base.VLX_Items.SPEED_REF
    actions = list(Base._VLX_Actions)
    assert actions[4].value == 16 and actions[11].name == "SET_FEEDBACK_HIGH_RATE"
    params = list(Base.VLX_Parameters)
    assert (params[0].name, params[-1].name) == ("K_DAMPING", "CAN_HIGH_SPEED")
    assert Base.SpeedPerformance(4) is Base.SpeedPerformance.CUSTOM
    assert Base.TorquePerformance.SOFT != Base.SpeedPerformance.SOFT
    for rate in Base.Rates:
        if rate is not Base.Rates.DISABLED:
            hz = rate.name.removeprefix("RATE_").replace("KHZ", "000").replace("HZ", "")
            assert 20000 / rate.value == int(hz)
    assert not {m.value for m in Base._VLX_Other} & {m.value for m in Base.VLX_Items}
    assert Base.Mode.__doc__ == "Control modes available for Velmor actuator implementations."
    assert Base._MODELS_NAMES[0] == "" and Base._MODELS_NAMES[5] == "CAN_ADAPTER" and len(Base._MODELS_NAMES) == 11
    assert base_module.__all__ == ["VelmorActuatorBase"]


@pytest.mark.parametrize(
    "enum_name, code", [("Mode", 1), ("VLX_Items", 78), ("VLX_Parameters", 16), ("_VLX_Other", 129), ("TorquePerformance", 4)]
)
def test_unknown_codes(enum_name, code):
    with pytest.raises(ValueError):
        getattr(Base, enum_name)(code)


def test_new_instance_state():
    a, b = Actuator(), Actuator()
    assert (a.address, a.model, a.connected, a.get_feedback()) == (0, "", False, {})
    assert a._error_callback == a._default_error_callback
    assert a.logger is logging.getLogger("vlx_api._velmor_actuator_base")
    assert a._feedback is not b._feedback and a._parameters is not b._parameters
    assert a.get_feedback() is a.get_feedback()
    for name, value in [("_low_feedback", {}), ("_got_pong", False), ("_got_parameters", False),
                        ("_can_high_speed", False), ("_current_mode", None), ("_feedback_callback", None)]:
        assert getattr(a, name) == value
    mine = logging.getLogger("mine")
    c = Actuator(16.9, mine)
    assert c.address == 16 and c.logger is mine
    with pytest.raises(TypeError, match="^address must be int, not str$"):
        Actuator("16")


def test_subclass_override_is_installed_as_error_callback():
    class Custom(Actuator):
        def _default_error_callback(self, address, errors):
            pass

    c = Custom()
    assert c._error_callback.__func__ is Custom._default_error_callback


def test_not_implemented_members():
    b = Base()
    with pytest.raises(NotImplementedError, match="^version must be implemented by actuator subclasses$"):
        b.version
    with pytest.raises(NotImplementedError, match=r"^stop\(\) must be implemented by actuator subclasses$"):
        b.stop()


def test_callback_setters():
    a = Actuator()
    a.set_feedback_callback(print)
    assert a._feedback_callback is print
    a.set_feedback_callback(None)
    assert a._feedback_callback is None
    a.set_error_callback(print)
    assert a._error_callback is print
    with pytest.raises(TypeError, match="^callback must be callable, not NoneType$"):
        a.set_error_callback(None)
    assert a._error_callback is print
    called = []
    with pytest.warns(DeprecationWarning, match="^set_low_freq_feedback_callback is deprecated, use get_items_blocking instead$") as w:
        a.set_low_freq_feedback_callback(called.append); line = inspect.currentframe().f_lineno
    assert w[0].filename == __file__ and w[0].lineno == line
    assert "called" not in str(vars(a))


@pytest.mark.parametrize("address, expected", [(15, False), (16, True), (16382, True), (16383, False), (16.5, True)])
def test_is_valid_actuator_address(address, expected):
    assert Base.is_valid_actuator_address(address) is expected
    assert Actuator().is_valid_actuator_address(address) is expected


@pytest.mark.parametrize(
    "address, errors, expected, stops",
    [
        (16, {3: "Overcurrent"}, [("ERROR", "Actuator 0x010 Error code: 3 - Overcurrent")], 0),
        (16, {15: "x"}, [("ERROR", "Actuator 0x010 Error code: 15 - x")], 0),
        (16382, {16: "y"}, [("ERROR", "Actuator 0x3FFE Error code: 16 - y"), ("INFO", "stop"),
                            ("WARNING", "Actuator 0x3FFE Stopping actuator (use set_error_callback to change this behavior)")], 1),
        (0, {16: "a", 30: "b"}, [
            ("ERROR", "Actuator 0x000 Error code: 16 - a"), ("INFO", "stop"),
            ("WARNING", "Actuator 0x000 Stopping actuator (use set_error_callback to change this behavior)"),
            ("ERROR", "Actuator 0x000 Error code: 30 - b"), ("INFO", "stop"),
            ("WARNING", "Actuator 0x000 Stopping actuator (use set_error_callback to change this behavior)")], 2),
    ],
)
def test_default_error_policy(caplog, address, errors, expected, stops):
    a = Actuator()
    with caplog.at_level(logging.INFO, logger="vlx_api._velmor_actuator_base"):
        a._default_error_callback(address, errors)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == expected
    assert a.stops == stops


@pytest.mark.parametrize("errors", [None, type("D", (dict,), {})({16: "x"})])
def test_default_error_policy_refuses_other_kinds(caplog, errors):
    with pytest.raises(TypeError, match="^errors must be dict, not "):
        Actuator()._default_error_callback(16, errors)
    assert not caplog.records


def test_default_error_policy_without_stop_raises_after_logging(caplog):
    with pytest.raises(NotImplementedError):
        Base()._default_error_callback(16, {16: "x", 17: "y"})
    assert [r.getMessage() for r in caplog.records] == ["Actuator 0x010 Error code: 16 - x"]


def _fresh_import(name):
    sys.modules.pop(name, None)
    return importlib.import_module(name)


def test_reimport_runs_module_body_again():
    old_class = base_module.VelmorActuatorBase
    try:
        fresh = _fresh_import("vlx_api._velmor_actuator_base")
        assert fresh.VelmorActuatorBase is not old_class
        assert fresh.VelmorActuatorBase.Mode is not old_class.Mode
    finally:
        sys.modules["vlx_api._velmor_actuator_base"] = base_module


@pytest.mark.parametrize("body, outcome", [
    ("def is_valid_actuator_address(address):\n    return 'bare'\n", "bare"),
    ("raise RuntimeError('broken sibling')\n", RuntimeError),
])
def test_sibling_import_prefers_bare_name(tmp_path, monkeypatch, body, outcome):
    (tmp_path / "_protocol.py").write_text(body)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "_protocol", raising=False)
    try:
        if outcome is RuntimeError:
            with pytest.raises(RuntimeError, match="broken sibling"):
                _fresh_import("vlx_api._velmor_actuator_base")
        else:
            fresh = _fresh_import("vlx_api._velmor_actuator_base")
            assert fresh.VelmorActuatorBase.is_valid_actuator_address(16) == outcome
    finally:
        sys.modules["vlx_api._velmor_actuator_base"] = base_module
        sys.modules.pop("_protocol", None)


def test_without_bare_sibling_the_package_module_is_used():
    from vlx_api import _protocol

    assert base_module.is_valid_actuator_address is _protocol.is_valid_actuator_address


def test_methods_look_like_python_methods():
    a = Actuator()
    assert str(inspect.signature(Base.__init__)) == "(self, address=0, logger=None)"
    assert str(inspect.signature(a.set_feedback_callback)) == "(callback)"
    assert Base.set_feedback_callback.__qualname__ == "VelmorActuatorBase.set_feedback_callback"
    assert Base.set_feedback_callback.__doc__.startswith("Set the callback invoked when feedback data is received.\n\nArgs:")
    assert Base.address.__doc__ == "Return the VLX address configured at construction time."
    assert "VelmorActuatorBase._default_error_callback" in repr(a._default_error_callback)


def test_static_method_descriptor_carries_the_docstring():
    descriptor = vars(Base)["is_valid_actuator_address"]
    assert isinstance(descriptor, staticmethod)
    assert descriptor.__doc__ == "Return whether ``address`` is a valid actuator network address."
