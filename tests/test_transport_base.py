import logging
import warnings

import pytest

from vlx_api import _transport, _vlx

# Bare base objects report their destructor's NotImplementedError as unraisable, by design.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


class Transport(_transport.VlxTransport):
    """Smallest concrete transport: connection state only."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.up = False
        self.calls = []

    def connect(self, port=None):
        self.calls.append("connect")
        self.up = True
        return True

    def disconnect(self):
        self.calls.append("disconnect")
        self.up = False

    @property
    def is_connected(self):
        return self.up


def test_construction_and_logger():
    t = _transport.VlxTransport()
    assert t.logger is logging.getLogger("vlx_api._transport")
    assert t._callbacks == {} and not t._lock.locked()
    mine = logging.getLogger("mine")
    assert _transport.VlxTransport(logger=mine).logger is mine
    assert _transport.VlxTransport(mine, 1, other=2).logger is logging.getLogger("vlx_api._transport")
    assert _transport.VlxTransport(logger=None).logger is logging.getLogger("vlx_api._transport")
    assert _transport.VlxTransport.__doc__ == "Internal base for connection lifecycle and address-based callbacks."
    assert _transport.VlxTransport.__annotations__ == {"logger": logging.Logger}


def test_callback_table(caplog):
    t = Transport()
    first, second = object(), object()
    with caplog.at_level(logging.WARNING, logger="vlx_api._transport"):
        t.set_callback(16, first)
        t.set_callback(16.0, second)
        t.remove_callback(16)
        t.remove_callback(16)
    assert [r.getMessage() for r in caplog.records] == [
        "address 16 already has a callback",
        "No callback found for address 16",
    ]
    assert t._callbacks == {}
    t.set_callback(True, first)
    assert t._callbacks == {1: first} and type(next(iter(t._callbacks))) is int


@pytest.mark.parametrize("method", ["set_callback", "setCallback"])
def test_refused_address(method, caplog):
    t = Transport()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="^address must be int, not str$"):
            getattr(t, method)("16", print)
    assert t._callbacks == {} and not caplog.records


def test_deprecated_names_warn_at_caller_and_forward(caplog):
    calls = []

    class Recording(Transport):
        def set_callback(self, address, callback):
            calls.append(("set", address))
            super().set_callback(address, callback)

        def remove_callback(self, address):
            calls.append(("remove", address))
            super().remove_callback(address)

    t = Recording()
    with pytest.warns(DeprecationWarning) as record:
        t.setCallback(16.5, print); line = __import__("inspect").currentframe().f_lineno
        t.removeCallback(16)
    assert [str(w.message) for w in record] == [
        "setCallback is deprecated, use set_callback instead",
        "removeCallback is deprecated, use remove_callback instead",
    ]
    assert record[0].filename == __file__ and record[0].lineno == line
    assert calls == [("set", 16), ("remove", 16)]


def test_scope_close_and_registrations_survive():
    t = Transport()
    t.set_callback(16, print)
    with t as entered:
        assert entered is t and t.is_connected
    assert t.calls == ["connect", "disconnect"]
    t.close()
    assert t.connect() and t._callbacks == {16: print}


def test_bare_base_raises():
    t = _transport.VlxTransport()
    with pytest.raises(NotImplementedError, match=r"^is_connected\(\) property must be implemented in subclasses$"):
        t.__enter__()
    with pytest.raises(NotImplementedError, match=r"^disconnect\(\) method must be implemented in subclasses$"):
        t.close()
    with pytest.raises(NotImplementedError, match=r"^connect\(\) method must be implemented in subclasses$"):
        t.connect()


def test_destructor_error_is_reported_not_raised():
    import gc
    import sys

    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        _transport.VlxTransport()
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert any(isinstance(e, NotImplementedError) for e in seen)


def test_table_changes_from_the_dispatching_thread_are_refused():
    import threading

    t = Transport()
    t._dispatch_thread = threading.get_ident()
    with pytest.raises(RuntimeError, match="receive callback of the same transport"):
        t.set_callback(16, print)
    with pytest.raises(RuntimeError, match="receive callback of the same transport"):
        t.remove_callback(16)
    t._dispatch_thread = threading.get_ident() + 1  # another thread dispatching: allowed
    t.set_callback(16, print)
    assert 16 in t._callbacks


def test_vlx_stand_in():
    t = _vlx.VLX()
    assert isinstance(t, _transport.VlxTransport)
    assert (t._MSG_START_BYTE, t._MSG_HEADER_LENGTH, t._MAX_PAYLOAD_SIZE, t._CRC_MAGIC_NUMBER) == (254, 4, 59, 253)
    assert t._check_vlx_id_range(16382) and not t._check_vlx_id_range(16383)
    assert t._check_vlx_payload_size([1] * 59) and not t._check_vlx_payload_size([])


def test_vlx_stand_in_with_a_bare_protocol_lacking_the_frame_values(tmp_path):
    """A bare `_protocol` without the frame values sends the stand-in to the package's modules."""
    import os
    import subprocess
    import sys

    (tmp_path / "_protocol.py").write_text("def is_valid_vlx_address(address):\n    return 'bare'\n")
    code = (
        "import vlx_api._vlx as m, vlx_api._protocol as p\n"
        "assert m._protocol is p and m.VLX._MSG_START_BYTE == 254\n"
        "assert m.VLX()._check_vlx_id_range(16) is True\n"
        "print('ok')\n"
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert r.stdout.strip() == "ok", r.stderr


class VlxTransport:
    """Python methods with the same parameters, for comparing argument errors."""

    def __init__(self, *args, **kwargs):
        pass

    def set_callback(self, address, callback):
        pass


@pytest.mark.parametrize(
    "args, kwargs",
    [((16,), {}), ((16, print, 3), {}), ((), {"addres": 16, "callback": print}), ((), {"Callback": 1, "address": 1}),
     ((), {"sel": 1}), ((), {"xyz": 1}), ((16,), {"address": 16, "callback": print}), ((), {}), ((1, 2, 3, 4), {}),
     ((16, print, 3), {"bogus": 1}), ((16, print, 3), {"address": 16})],
)
def test_argument_errors_read_as_for_a_python_method(args, kwargs):
    with pytest.raises(TypeError) as native:
        Transport().set_callback(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        VlxTransport().set_callback(*args, **kwargs)
    assert str(native.value) == str(python.value)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((None,), {"self": 1})])
def test_variadic_constructor_binds_as_a_python_one(args, kwargs):
    import inspect

    assert str(inspect.signature(_transport.VlxTransport.__init__)) == "(self, *args, **kwargs)"
    with pytest.raises(TypeError) as native:
        _transport.VlxTransport.__init__(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        VlxTransport.__init__(*args, **kwargs)
    assert str(native.value) == str(python.value)
