"""Bus scanner over a fake transport: construction checks and the sweep."""

import logging

import pytest
from support import clock as vclock
from support.fake_transport import FakeTransport, beacon

from vlx_api import _transport
from vlx_api import velmor_actuator_real as real

Scanner = real.VelmorActuatorScannerReal


@pytest.fixture
def clock(monkeypatch):
    return vclock.install(monkeypatch, real)


def bus(transport, devices, interrupt_at=None):
    """Answer pings: devices maps address -> (model code, firmware word)."""

    def responder(sent):
        if sent.payload != [64]:
            return
        if sent.address == interrupt_at:
            raise KeyboardInterrupt
        if sent.address in devices:
            transport.deliver(sent.address, beacon(*devices[sent.address]))

    transport.responder = responder


def test_surface():
    import inspect

    assert Scanner.__init__.__doc__ == "Initialize a scanner using an adapter-local address."
    assert Scanner.scan.__doc__.startswith("Scan an address range for responding actuator devices.\n\nArgs:\n")
    assert Scanner.is_connected.__doc__ == "Return whether the scanner is connected to a valid CAN adapter."
    assert [n for n in vars(Scanner) if not n.startswith("__") or n == "__init__"] == ["__init__", "scan", "is_connected"]
    assert str(inspect.signature(Scanner.scan)) == "(self, begin=1, end=16382)"


def test_scan_finds_the_actuators(clock, capsys):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841), 16: (1, 0x0841), 18: (9, 0xFFFF)})
    s = Scanner(t)
    assert s.is_connected is True and s.address == 0
    assert capsys.readouterr().out == "CAN_ADAPTER version 1.1.1 connected at port '/dev/fake-vlx'\n"
    assert s.scan(16, 20) == [16, 18]
    assert capsys.readouterr().out == (
        "Device found: address 0x10 (16)\tmodel TARN_L\tfirmware version 1.1.1\n"
        "Device found: address 0x12 (18)\tmodel TARN_S\tfirmware version 31.31.63\n"
    )
    assert [s.address for s in t.sent[1:]] == [16, 17, 18, 19, 20]
    assert list(t._callbacks) == [0] and s.address == 20
    assert clock.elapsed >= 3 * 0.05


def test_empty_range_sends_nothing(clock, capsys):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841)})
    s = Scanner(t)
    capsys.readouterr()
    assert s.scan(20, 16) == [] and len(t.sent) == 1 and capsys.readouterr().out == ""


def test_adapter_not_answering(clock, capsys, caplog):
    t = FakeTransport()
    s = Scanner(t)
    assert capsys.readouterr().out == "Device at port '/dev/fake-vlx' not responding\n"
    assert s.is_connected is False and t.closed == 0
    assert s.scan() == [] and len(t.sent) == 1
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.ERROR, "CAN adapter is not connected")]


def test_a_device_that_is_no_adapter_closes_the_transport(clock, capsys):
    t = FakeTransport()
    bus(t, {0: (1, 0x0841)})
    s = Scanner(t)
    assert capsys.readouterr().out == "TARN_L connected via USB at port '/dev/fake-vlx'\n"
    assert t.closed == 1 and s.is_connected is False
    assert s.scan(16, 17) == []


def test_a_range_with_the_adapter_replaces_its_registration(clock, capsys, caplog):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841)})
    s = Scanner(t)
    capsys.readouterr()
    assert s.scan(0, 1) == [0]
    assert "address 0 already has a callback" in caplog.text
    assert capsys.readouterr().out == "Device found: address 0x0 (0)\tmodel CAN_ADAPTER\tfirmware version 1.1.1\n"
    assert t._callbacks == {}


def test_ctrl_c_returns_what_was_found(clock, capsys):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841), 16: (1, 0x0841), 25: (1, 0x0841)}, interrupt_at=30)
    s = Scanner(t)
    capsys.readouterr()
    assert s.scan(16, 40) == [16, 25]
    assert list(t._callbacks) == [0, 30]  # the address being probed stays registered
    assert capsys.readouterr().out.count("Device found") == 2


def test_actuators_on_the_transport_keep_their_registrations(clock, capsys):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841), 16: (1, 0x0841)}, interrupt_at=17)
    live = {address: real.VelmorActuatorReal(t, address) for address in (16, 17)}
    registered = dict(t._callbacks)
    s = Scanner(t)
    capsys.readouterr()
    assert s.scan(16, 20) == [16]  # interrupted while probing 17
    assert capsys.readouterr().out == "Device found: address 0x10 (16)\tmodel TARN_L\tfirmware version 1.1.1\n"
    assert t._callbacks[16] is registered[16] and t._callbacks[17] is registered[17]
    assert sorted(t._callbacks) == [0, 16, 17]
    # The beacon answering the scanner's ping reached the actuator registered there too.
    assert (live[16].model, live[17].model) == ("TARN_L", "")


def test_ctrl_c_while_waiting(clock, capsys):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841)})
    s = Scanner(t)

    def interrupt():
        raise KeyboardInterrupt

    clock.at(0.12, interrupt)
    assert s.scan(16, 40) == [] and s.address == 18


class Unpluggable(FakeTransport):
    """A transport whose port can go away, as when the adapter is pulled out."""

    connected = True

    @property
    def is_connected(self):
        return self.connected


@pytest.mark.parametrize("how", ["between probes", "by a failing write"])
def test_a_transport_that_loses_its_port_ends_the_sweep(clock, capsys, caplog, how):
    t = Unpluggable()
    bus(t, {0: (5, 0x0841), 16: (1, 0x0841), 18: (1, 0x0841)})
    answer = t.responder

    def unplug_at_20(sent):
        if sent.address == 20:
            t.connected = False
            if how == "by a failing write":
                raise OSError(5, "Input/output error")
        answer(sent)

    t.responder = unplug_at_20
    s = Scanner(t)
    capsys.readouterr()
    assert s.scan(16, 0x3FFE) == [16, 18]
    assert [sent.address for sent in t.sent[1:]] == [16, 17, 18, 19, 20]
    assert capsys.readouterr().out.count("Device found") == 2 and caplog.records == []


class WithoutConnectionFlag(FakeTransport):
    @property
    def is_connected(self):
        raise AttributeError("is_connected")


class WithTheBaseFlag(FakeTransport):
    is_connected = _transport.VlxTransport.is_connected  # not implemented


@pytest.mark.parametrize("transport_class", [WithoutConnectionFlag, WithTheBaseFlag])
def test_a_transport_that_cannot_tell_is_swept_to_the_end(clock, transport_class):
    t = transport_class()
    bus(t, {0: (5, 0x0841)})
    assert Scanner(t).scan(16, 20) == []
    assert [sent.address for sent in t.sent[1:]] == [16, 17, 18, 19, 20]


def test_other_errors_pass(clock):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841)})
    s = Scanner(t)
    t.responder = lambda sent: (_ for _ in ()).throw(OSError("gone"))
    with pytest.raises(OSError):
        s.scan(16, 17)
    with pytest.raises(TypeError, match="begin must be int, not str"):
        s.scan("16")


def test_an_out_of_range_bound_just_times_out(clock):
    t = FakeTransport()
    bus(t, {0: (5, 0x0841)})
    s = Scanner(t)
    assert s.scan(16383, 16383) == [] and t.sent[-1].address == 16383
