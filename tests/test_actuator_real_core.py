"""Hardware actuator: module surface, construction, connect/ping/disconnect and the send path."""

import inspect
import logging
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest
from support.fake_transport import beacon
from support.real_fixtures import act, clock, transport  # noqa: F401, F811
from vlx_api._velmor_actuator_base import VelmorActuatorBase

from vlx_api import velmor_actuator_real as real

Real = real.VelmorActuatorReal

OPERATIONS = [
    "__init__", "version", "firmware_version", "connect", "disconnect", "send_ping", "change_address",
    "start", "stop", "change_mode", "get_mode", "change_setpoint", "change_torque_setpoint",
    "change_speed_setpoint", "change_position_setpoint", "change_impedance_setpoint",
    "internal_change_speed_setpoint", "internal_change_position_setpoint", "set_home_position",
    "set_feedback_items", "set_feedback_rate", "get_items_blocking", "set_parameters", "get_parameters",
    "get_parameters_all", "set_can_high_speed", "set_torque_performance", "set_speed_performance",
    "save_config", "restore_factory_parameters", "blink", "enter_bootloader", "changeAddress",
    "setFeedbackItems", "setFeedbackRate", "set_high_freq_feedback_items", "setHighFreqFeedbackItems",
    "set_high_freq_feedback_rate", "setHighFreqFeedbackRate", "set_low_freq_feedback_items",
    "setLowFreqFeedbackItems", "set_low_freq_feedback_rate", "setLowFreqFeedbackRate", "getItemsBlocking",
    "reset_encoder_position", "_parse_firmware_version", "_send_VLX_common", "_can_callback",
    "_VelmorActuatorReal__parse_parameters", "_VelmorActuatorReal__parse_errors",
]


def answer_ping(transport, address=16, model=1, firmware=0x0841):
    def responder(sent):
        if sent.payload == [64]:
            transport.deliver(address, beacon(model, firmware))

    transport.responder = responder


# ---- module and class surface ----------------------------------------------------


def test_module_surface():
    assert real.__all__ == ["VelmorActuatorReal", "VelmorActuatorScannerReal"]
    assert real.MAX_FEEDBACK_RATE_ALLOWED_HZ == 20000 and type(real.MAX_FEEDBACK_RATE_ALLOWED_HZ) is int
    assert real.sleep is time.sleep and real.time is time.time
    assert math.isnan(real.nan)
    assert (real.VLX_ACTUATOR_ADDRESS_MAX, real.VLX_MAX_FEEDBACK_ITEMS_PER_REQUEST, real.VLX_MAX_PARAMETERS_PER_REQUEST) == (16382, 10, 9)
    assert real.VelmorActuatorBase is VelmorActuatorBase
    Scanner = real.VelmorActuatorScannerReal
    assert Real.__bases__ == (VelmorActuatorBase,) and Scanner.__bases__ == (Real,)
    assert Real.__module__ == Scanner.__module__ == "vlx_api.velmor_actuator_real"
    assert Real.__doc__ == "Control a physical Velmor actuator through a VLX transport."
    assert Scanner.__doc__ == "Discover real actuators through a connected CAN adapter."
    assert Real.__annotations__["_firmware_version"] is str
    # The vocabulary is reached through the class.
    assert Real.Mode is VelmorActuatorBase.Mode and Real._VLX_Other is VelmorActuatorBase._VLX_Other


def test_every_operation_is_declared_in_order():
    declared = [name for name in vars(Real) if name in OPERATIONS]
    assert declared == OPERATIONS
    assert isinstance(vars(Real)["version"], property) and isinstance(vars(Real)["firmware_version"], property)
    assert isinstance(vars(Real)["_parse_firmware_version"], staticmethod)


def test_signatures_and_docstrings(act):
    assert str(inspect.signature(Real.get_items_blocking)) == "(self, items, timeout=1.0)"
    assert str(inspect.signature(act.get_items_blocking)) == "(items, timeout=1.0)"
    assert str(inspect.signature(Real)) == "(adapter_handler, address, logger=None)"
    sig = inspect.signature(Real.change_torque_setpoint)
    assert list(sig.parameters) == ["self", "setpoint", "id_Kp", "id_Ki", "iq_Kp", "iq_Ki"]
    assert all(math.isnan(p.default) for p in list(sig.parameters.values())[2:])
    assert Real.connect.__doc__ == "Connect to the actuator by sending a ping request."
    assert Real.__init__.__doc__ == "Initialize a real actuator bound to a VLX adapter and address."
    assert Real.version.__doc__ == "Return the physical actuator firmware version."
    assert Real.connect.__qualname__ == "VelmorActuatorReal.connect"
    with pytest.raises(TypeError, match=r"send_ping\(\) got an unexpected keyword argument 'wait'"):
        act.send_ping(wait=1)


# ---- construction -------------------------------------------------------------------


def test_construction_registers_the_receive_callback(transport):
    a = Real(transport, 16.9)
    assert a.address == 16 and transport._callbacks[16] == a._can_callback
    assert transport.sent == []
    assert (a.version, a.model, a.connected) == ("x.x.x", "", False)
    assert a.logger is logging.getLogger("vlx_api._velmor_actuator_base")
    mine = logging.getLogger("mine")
    assert Real(transport, 17, logger=mine).logger is mine
    for address in (0, 16383):  # not validated here
        Real(transport, address)


def test_construction_refuses_a_text_address(transport):
    with pytest.raises(TypeError, match="address must be int, not str"):
        Real(transport, "16")
    assert transport._callbacks == {}


def test_construction_at_a_taken_address_replaces_the_older_actuator(transport, caplog):
    old = Real(transport, 16)
    new = Real(transport, 16)
    assert "address 16 already has a callback" in caplog.text
    transport.deliver(16, beacon(1, 0x0841))
    assert new.model == "TARN_L" and old.model == ""


def test_construction_needs_set_callback():
    with pytest.raises(AttributeError):
        Real(object(), 16)


# ---- ping and connect ----------------------------------------------------------------


def test_connect_pings_and_takes_model_and_version(act, transport, clock):
    answer_ping(transport)
    assert act.connect() is True
    assert (act.connected, act.model, act.version) == (True, "TARN_L", "1.1.1")
    assert transport.sent == [(16, [64], True, False)]
    assert clock.sleeps == []  # the beacon was already in


def test_ping_without_answer_times_out_silently(act, transport, clock, caplog):
    caplog.set_level(logging.DEBUG)
    assert act.send_ping() is False
    assert 1.0 <= clock.elapsed < 1.0 + 0.011
    assert set(clock.sleeps) == {0.01}
    assert caplog.records == []
    assert act.connect(timeout=0.5) is False and act.connected is False


@pytest.mark.parametrize("timeout", [0, -1])
def test_ping_with_no_time_left_returns_at_once(act, transport, clock, timeout):
    answer_ping(transport)  # even an immediate beacon is not looked at
    assert act.send_ping(timeout=timeout) is False
    assert transport.payloads == [[64]] and clock.sleeps == []
    assert act._got_pong is True


def test_beacon_half_a_second_later(act, transport, clock):
    clock.at(0.5, lambda: transport.deliver(16, beacon(9, 0xFFFF)))
    assert act.send_ping(timeout=1.0) is True
    assert 0.5 <= clock.elapsed <= 0.51 + 1e-9
    assert (act.model, act.version) == ("TARN_S", "31.31.63")


def test_connect_clears_a_stale_connection(act, transport, clock):
    answer_ping(transport)
    assert act.connect()
    transport.responder = None
    assert act.connect() is False and act.connected is False


def test_ping_over_a_failing_transport_waits_out_its_timeout(act, transport, clock):
    transport.result = False
    assert act.send_ping(timeout=0.2) is False
    assert clock.elapsed >= 0.2


def test_connect_refuses_text_timeout(act, transport):
    with pytest.raises(TypeError, match="timeout must be float, not str"):
        act.connect("1")
    assert transport.sent == []


# ---- disconnect ------------------------------------------------------------------------------


def test_disconnect_stops_unregisters_and_marks_disconnected(act, transport, clock, caplog):
    answer_ping(transport)
    act.connect()
    transport.sent.clear()
    act.disconnect()
    assert transport.payloads == [[2]] and 16 not in transport._callbacks and act.connected is False
    act.disconnect()  # a second time: STOP again and the transport's warning
    assert transport.payloads == [[2], [2]]
    assert "No callback found for address 16" in caplog.text


def test_reconnect_after_disconnect_registers_again(act, transport, clock):
    answer_ping(transport)
    act.connect()
    act.disconnect()
    assert act.connect() is True and act.connected is True
    assert transport._callbacks[16] == act._can_callback
    transport.deliver(16, beacon(10, 0x0841))
    assert act.model == "TARN_M"


def test_disconnect_of_a_never_connected_actuator(act, transport):
    act.disconnect()
    assert transport.payloads == [[2]] and transport._callbacks == {} and act.connected is False


# ---- the send path ----------------------------------------------------------------------------


def test_send_path_refuses_anything_but_a_list(act, transport):
    for msg in [(2,), b"\x02", None]:
        with pytest.raises(TypeError, match="msg must be list"):
            act._send_VLX_common(msg)
    assert transport.sent == []


@pytest.mark.parametrize(
    "can_high_speed, candidate, expected",
    [(False, True, False), (0, True, 0), (True, True, True), (True, False, False), (True, "yes", "yes")],
)
def test_send_path_high_speed_flag(act, transport, can_high_speed, candidate, expected):
    act._can_high_speed = can_high_speed
    assert act._send_VLX_common([1], candidate) is True
    sent = transport.sent[-1]
    assert sent.can_high_speed is expected
    assert sent.priority is True and sent.address == 16


def test_send_path_returns_the_transport_result_and_follows_the_address(act, transport):
    transport.result = False
    assert act._send_VLX_common([1]) is False
    act._address = 40
    act.start()
    assert transport.sent[-1].address == 40


def test_start_and_stop_payloads(act, transport):
    act._can_high_speed = True
    assert act.start() is None and act.stop() is None
    act.start()
    assert transport.sent == [(16, [1], True, False), (16, [2], True, False), (16, [1], True, False)]


def test_commands_go_through_an_overridden_send_path(transport):
    seen = []

    class Spy(Real):
        def _send_VLX_common(self, msg, high_speed_candidate=False):
            seen.append((msg, high_speed_candidate))
            return True

    Spy(transport, 16).stop()
    assert seen == [([2], False)] and transport.sent == []


def test_version_and_deprecated_alias(act, transport):
    assert act.version == "x.x.x"
    with pytest.warns(DeprecationWarning, match="^firmware_version is deprecated, use version instead$") as rec:
        assert act.firmware_version == "x.x.x"
    assert rec[0].filename == __file__


# ---- sibling imports -----------------------------------------------------------------------------


def _run(code, path_dir):
    env = dict(os.environ, PYTHONPATH=str(path_dir))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, cwd=path_dir)


def test_bare_sibling_modules_are_preferred(tmp_path):
    (tmp_path / "_protocol.py").write_text(
        "VLX_ACTUATOR_ADDRESS_MAX = 99\nVLX_MAX_FEEDBACK_ITEMS_PER_REQUEST = 10\nVLX_MAX_PARAMETERS_PER_REQUEST = 9\n"
        "def is_valid_actuator_address(a):\n    return True\n"
    )
    (tmp_path / "_velmor_actuator_base.py").write_text(
        "from vlx_api._velmor_actuator_base import VelmorActuatorBase as _B\nclass VelmorActuatorBase(_B):\n    pass\n"
    )
    r = _run(
        """
        import _velmor_actuator_base, vlx_api.velmor_actuator_real as m
        assert m.VelmorActuatorReal.__bases__ == (_velmor_actuator_base.VelmorActuatorBase,)
        assert m.VLX_ACTUATOR_ADDRESS_MAX == 99
        print("ok")
        """,
        tmp_path,
    )
    assert r.stdout.strip() == "ok", r.stderr


def test_a_bare_sibling_without_a_name_counts_as_not_found(tmp_path):
    (tmp_path / "_protocol.py").write_text(
        "VLX_ACTUATOR_ADDRESS_MAX = 99\ndef is_valid_actuator_address(a):\n    return True\n"
    )
    (tmp_path / "_velmor_actuator_base.py").write_text(
        "from vlx_api._velmor_actuator_base import VelmorActuatorBase as _B\nclass VelmorActuatorBase(_B):\n    pass\n"
    )
    r = _run(
        """
        import inspect, vlx_api._velmor_actuator_base as base, vlx_api.velmor_actuator_real as m
        assert m.VelmorActuatorReal.__bases__ == (base.VelmorActuatorBase,)
        print(m.VLX_ACTUATOR_ADDRESS_MAX, inspect.signature(m.VelmorActuatorScannerReal.scan))
        """,
        tmp_path,
    )
    assert r.stdout.strip() == "16382 (self, begin=1, end=16382)", r.stderr


def test_a_sibling_that_fails_otherwise_fails_the_import(tmp_path):
    (tmp_path / "_protocol.py").write_text("raise RuntimeError('broken sibling')\n")
    r = _run("import vlx_api.velmor_actuator_real", tmp_path)
    assert r.returncode != 0 and "RuntimeError: broken sibling" in r.stderr
