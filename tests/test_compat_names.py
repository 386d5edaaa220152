"""The former class names VelmorActuator and VelmorActuatorScanner: a future
warning at the caller's line, then exactly the replacement's behaviour."""

import os
import subprocess
import sys
import textwrap
import warnings

import pytest
from support import clock as vclock
from support.fake_transport import FakeTransport, beacon

from vlx_api import velmor_actuator as compat
from vlx_api import velmor_actuator_real as real

ACTUATOR_WARNING = "VelmorActuator is deprecated; use VelmorActuatorReal instead."
SCANNER_WARNING = "VelmorActuatorScanner is deprecated; use VelmorActuatorScannerReal instead."


@pytest.fixture
def clock(monkeypatch):
    return vclock.install(monkeypatch, real)


def answering(devices):
    """A transport whose devices answer pings: address -> (model code, firmware word)."""
    t = FakeTransport()

    def responder(sent):
        if sent.payload == [64] and sent.address in devices:
            t.deliver(sent.address, beacon(*devices[sent.address]))

    t.responder = responder
    return t


def test_module_surface():
    assert compat.__all__ == ["VelmorActuator", "VelmorActuatorScanner"]
    assert compat.__doc__ is None and compat.warnings is warnings
    for cls, base in [(compat.VelmorActuator, real.VelmorActuatorReal),
                      (compat.VelmorActuatorScanner, real.VelmorActuatorScannerReal)]:
        assert cls.__bases__ == (base,) and getattr(compat, base.__name__) is base
        assert (cls.__module__, cls.__qualname__) == ("vlx_api.velmor_actuator", cls.__name__)
        assert cls.__doc__ == f"Deprecated compatibility name for :class:`{base.__name__}`."
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == ["__init__"]
    namespace = {}
    exec("from vlx_api.velmor_actuator import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == ["VelmorActuator", "VelmorActuatorScanner"]


def test_actuator_warns_at_the_callers_line_and_behaves_as_the_replacement(clock):
    t = answering({16: (2, 0x1083)})
    with pytest.warns(FutureWarning) as record:
        act = compat.VelmorActuator(t, 16.9)
    line = sys._getframe().f_lineno - 1
    assert [(str(w.message), w.filename, w.lineno) for w in record] == [(ACTUATOR_WARNING, __file__, line)]
    assert isinstance(act, real.VelmorActuatorReal) and act.address == 16 and list(t._callbacks) == [16]
    assert act.connect() is True and (act.model, act.version) == ("TARN_XL", "2.2.3")
    act.blink()
    assert t.sent[-1].address == 16 and t.sent[-1].payload == [65]


def test_actuator_call_shapes():
    t = FakeTransport()
    with pytest.warns(FutureWarning):
        assert compat.VelmorActuator(t, 16, None).address == 16
        assert compat.VelmorActuator(adapter_handler=t, address=17).address == 17


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: compat.VelmorActuator(t, "16"), "address must be int, not str"),
        (lambda t: compat.VelmorActuator(t), "missing 1 required positional argument: 'address'"),
        (lambda t: compat.VelmorActuator(t, 16, logger=None, port="x"), "unexpected keyword argument 'port'"),
        (lambda t: compat.VelmorActuatorScanner(t, None, None), "takes from 2 to 3 positional arguments"),
    ],
)
def test_refused_arguments_warn_nothing(call, message):
    t = FakeTransport()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=message):
            call(t)
    assert record == [] and t._callbacks == {}


def test_scanner_warns_then_checks_its_adapter(clock, capsys):
    t = answering({0: (5, 0x0841), 17: (1, 0x0841)})
    with pytest.warns(FutureWarning, match=f"^{SCANNER_WARNING}$") as record:
        scanner = compat.VelmorActuatorScanner(adapter_handler=t, logger=None)
    assert record[0].filename == __file__
    assert isinstance(scanner, real.VelmorActuatorScannerReal) and scanner.is_connected is True
    assert scanner.scan(16, 18) == [17]
    assert capsys.readouterr().out == (
        "CAN_ADAPTER version 1.1.1 connected at port '/dev/fake-vlx'\n"
        "Device found: address 0x11 (17)\tmodel TARN_L\tfirmware version 1.1.1\n"
    )


def test_a_warning_turned_into_an_error_stops_the_construction(capsys):
    t = FakeTransport()
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        with pytest.raises(FutureWarning, match=SCANNER_WARNING):
            compat.VelmorActuatorScanner(t)
    assert t.sent == [] and t._callbacks == {} and capsys.readouterr().out == ""


# ---- where the replacements come from ----------------------------------------------------------------


def _run(code, path_dir):
    env = dict(os.environ, PYTHONPATH=str(path_dir))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          cwd=path_dir, timeout=60)


@pytest.mark.parametrize("complete", [True, False], ids=["bare-module", "bare-module-lacking-a-name"])
def test_replacements_come_from_the_bare_module_first(tmp_path, complete):
    (tmp_path / "velmor_actuator_real.py").write_text(
        "import vlx_api.velmor_actuator_real as package\n"
        "class VelmorActuatorReal(package.VelmorActuatorReal):\n    pass\n"
        + ("class VelmorActuatorScannerReal(package.VelmorActuatorScannerReal):\n    pass\n" if complete else "")
    )
    r = _run(
        f"""
        import velmor_actuator_real as bare
        import vlx_api.velmor_actuator as m
        import vlx_api.velmor_actuator_real as package
        source = bare if {complete} else package
        assert m.VelmorActuatorReal is source.VelmorActuatorReal
        assert m.VelmorActuatorScannerReal is source.VelmorActuatorScannerReal
        assert m.VelmorActuator.__bases__ == (source.VelmorActuatorReal,)
        print("ok")
        """,
        tmp_path,
    )
    assert r.stdout.strip() == "ok", r.stderr
