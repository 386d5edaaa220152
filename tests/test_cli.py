"""velmor_cli in-process: the transport, scanner and actuator classes replaced on
the module by recording fakes. The fake transport prints "[open P]" and
"[close P]", so each transcript shows the program's lines and the order of
opens and closes together."""

import argparse
import importlib
import importlib.metadata
import inspect
import sys

import pytest

import vlx_api
from vlx_api import velmor_cli as cli
from vlx_api.velmor_actuator_real import VelmorActuatorReal

P = VelmorActuatorReal.VLX_Parameters
Mode = VelmorActuatorReal.Mode


class Bench:
    """What the fakes find: adapters, which of them open and are CAN adapters,
    the actuators behind them, and how an actuator answers."""

    def __init__(self):
        self.ports = ["/dev/ttyACM0"]
        self.unopenable = set()
        self.not_adapters = set()
        self.hits = {}  # port -> addresses the sweep finds
        self.answers = True  # the actuator answers its connection ping
        self.model = "TARN_L"  # the model its answer names
        self.parameters = {P.K_DAMPING: 0.10000000149011612, P.MODE: Mode.POSITION, P.FIRMWARE_VERSION: 2113}
        self.fail = None  # (method name, exception) raised by a fake
        self.calls = []  # calls that print nothing: discovery, sweeps, actuator calls

    def raise_if(self, name):
        if self.fail and self.fail[0] == name:
            raise self.fail[1]

    def install(self, monkeypatch):
        bench = self

        class Transport:
            @staticmethod
            def get_ports():
                bench.calls.append("get_ports")
                return list(bench.ports)

            @staticmethod
            def get_port():
                bench.calls.append("get_port")
                return bench.ports[0] if len(bench.ports) == 1 else ""

            def __init__(self, port):
                self._port = port
                self.is_connected = port not in bench.unopenable
                print(f"[open {port}]")

            def close(self):
                print(f"[close {self._port}]")

        class Scanner:
            def __init__(self, adapter):
                self.port = adapter._port
                self.is_connected = self.port not in bench.not_adapters

            def scan(self, begin, end):
                bench.calls.append(("scan", begin, end))
                bench.raise_if("scan")
                return bench.hits.get(self.port, [])

        class Actuator:
            def __init__(self, transport, address):
                bench.calls.append(("actuator", transport._port, address))
                self.model = bench.model

            def connect(self):
                bench.raise_if("connect")
                return bench.answers

            def get_parameters_all(self):
                return bench.parameters

            def blink(self):
                bench.calls.append("blink")

            def set_home_position(self):
                bench.calls.append("home")

        monkeypatch.setattr(cli, "VlxOverUsb", Transport)
        monkeypatch.setattr(cli, "VelmorActuatorScannerReal", Scanner)
        monkeypatch.setattr(cli, "VelmorActuatorReal", Actuator)


@pytest.fixture
def bench(monkeypatch):
    b = Bench()
    b.install(monkeypatch)
    return b


@pytest.fixture
def run(monkeypatch, capsys):
    """run(*argv) -> (exit status, stdout, stderr) of one main() call."""

    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["velmor_cli", *argv])
        try:
            assert cli.main() is None
            status = 0
        except SystemExit as e:
            status = e.code
        out, err = capsys.readouterr()
        return status, out, err

    return run


# ---- module and parser ------------------------------------------------------------------------


def test_module_surface():
    names = [n for n in vars(cli) if not n.startswith("__") or n == "__version__"]
    assert names == [
        "argparse", "version", "PackageNotFoundError", "VelmorActuatorReal", "VelmorActuatorScannerReal",
        "VlxOverUsb", "__version__", "command_params", "command_blink", "command_home", "command_scan", "main",
    ]
    assert cli.__version__ == importlib.metadata.version("vlx_api")
    for fn in (cli.main, cli.command_scan, cli.command_params, cli.command_blink, cli.command_home):
        assert fn.__doc__ is None
    assert str(inspect.signature(cli.main)) == "() -> 'None'"


def test_version(run, monkeypatch):
    assert run("--version") == (0, f"vlx_api {importlib.metadata.version('vlx_api')}\n", "")
    monkeypatch.setattr(cli, "__version__", "9.9")  # read when main() runs
    assert run("-v", "scan") == (0, "vlx_api 9.9\n", "")


def test_version_of_a_distribution_that_is_not_installed(monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    monkeypatch.delitem(sys.modules, "vlx_api.velmor_cli")
    monkeypatch.setattr(vlx_api, "velmor_cli", cli)  # the fresh import rebinds it
    fresh = importlib.import_module("vlx_api.velmor_cli")
    assert fresh is not cli and fresh.__version__ == "unknown"


@pytest.mark.parametrize("text", ["32", "0x20", "0X20", "0o40", "0b100000", " 32 ", "3_2", "+32"])
def test_number_options(bench, run, text):
    status, out, _ = run("scan", "--begin", text, "--end", text)
    assert status == 0 and bench.calls[-1] == ("scan", 32, 32)
    assert "Scanning addresses from 0x20 to 0x20 ..." in out


USAGE_SCAN = "usage: velmor_cli scan [-h] [--begin BEGIN] [--end END] [--port PORT]\n"
USAGE_MAIN = "usage: velmor_cli [-h] [-v] {scan,params,blink,home} ...\n"
CHOICES = "(choose from 'scan', 'params', 'blink', 'home')"
TARGETS = "use 0 to 0x3FFE (0 is the device plugged in directly)"


@pytest.mark.parametrize(
    "argv, err",
    [
        (["scan", "--begin", "010"], USAGE_SCAN + "velmor_cli scan: error: argument --begin: invalid address value: '010'\n"),
        (["scan", "--end", "0x"], USAGE_SCAN + "velmor_cli scan: error: argument --end: invalid address value: '0x'\n"),
        (["scan", "--begin", "1.5"], USAGE_SCAN + "velmor_cli scan: error: argument --begin: invalid address value: '1.5'\n"),
        (["home", "-a", "ten"], "usage: velmor_cli home [-h] [--port PORT] [--address ADDRESS]\n"
                                "velmor_cli home: error: argument --address/-a: invalid address value: 'ten'\n"),
        (["params", "-a"], "usage: velmor_cli params [-h] [--port PORT] [--address ADDRESS]\n"
                           "velmor_cli params: error: argument --address/-a: expected one argument\n"),
        (["blink"], "usage: velmor_cli blink [-h] [--port PORT] --address ADDRESS\n"
                    "velmor_cli blink: error: the following arguments are required: --address/-a\n"),
        ([], USAGE_MAIN + "velmor_cli: error: the following arguments are required: command\n"),
        (["flash"], USAGE_MAIN + f"velmor_cli: error: argument command: invalid choice: 'flash' {CHOICES}\n"),
        (["--port", "/dev/x", "scan"], USAGE_MAIN + f"velmor_cli: error: argument command: invalid choice: '/dev/x' {CHOICES}\n"),
        (["scan", "--address", "16"], USAGE_MAIN + "velmor_cli: error: unrecognized arguments: --address 16\n"),
        # Addresses the link cannot reach.
        (["params", "-a", "-1"], "usage: velmor_cli params [-h] [--port PORT] [--address ADDRESS]\n"
                                 f"velmor_cli params: error: argument --address/-a: '-1' is out of range: {TARGETS}\n"),
        (["home", "-a", "0x4000"], "usage: velmor_cli home [-h] [--port PORT] [--address ADDRESS]\n"
                                   f"velmor_cli home: error: argument --address/-a: '0x4000' is out of range: {TARGETS}\n"),
        (["params", "-a", "12345678901234567890"],
         "usage: velmor_cli params [-h] [--port PORT] [--address ADDRESS]\n"
         f"velmor_cli params: error: argument --address/-a: '12345678901234567890' is out of range: {TARGETS}\n"),
        (["blink", "-a", "0x4000"], "usage: velmor_cli blink [-h] [--port PORT] --address ADDRESS\n"
                                    "velmor_cli blink: error: argument --address/-a: '0x4000' is out of range: "
                                    "use 1 to 0x3FFE\n"),
        (["scan", "--begin", "-1"], USAGE_SCAN + "velmor_cli scan: error: argument --begin: '-1' is out of range: "
                                                 "use 1 to 0x3FFE\n"),
        (["scan", "--begin", "0"], USAGE_SCAN + "velmor_cli scan: error: argument --begin: '0' is out of range: "
                                                "use 1 to 0x3FFE\n"),
        (["scan", "--end", "0x3FFF"], USAGE_SCAN + "velmor_cli scan: error: argument --end: '0x3FFF' is out of range: "
                                                   "use 1 to 0x3FFE\n"),
        # A sweep that would start after its end, one of the two its default or neither.
        (["scan", "--begin", "0x20", "--end", "0x10"],
         USAGE_SCAN + "velmor_cli scan: error: --begin 0x20 (32) is after --end 0x10 (16)\n"),
        (["scan", "--begin", "300"], USAGE_SCAN + "velmor_cli scan: error: --begin 0x12C (300) is after --end 0xFF (255)\n"),
        (["scan", "-p", "/dev/x", "--end", "15"],
         USAGE_SCAN + "velmor_cli scan: error: --begin 0x10 (16) is after --end 0xF (15)\n"),
    ],
)
def test_usage_errors(bench, run, argv, err):
    assert run(*argv) == (2, "", err)
    assert bench.calls == []


@pytest.mark.parametrize(
    "command, texts",
    [
        (None, ["Velmor Actuator CLI", "Scan the network for actuators", "Get all parameters from the actuator",
                "Blink the actuator LED (identify device)", "Sets the current position as the home position (zero"]),
        ("scan", ["--begin BEGIN    Start address (default: 0x10)",
                  "--end END        End address (default: 0xFF, can be up to 0x3FFE)",
                  "--port, -p PORT  CAN interface port (e.g., COM3, /dev/ttyACM0)"]),
        ("params", ["--address, -a ADDRESS", "Target device address (e.g., 0x10) (only for CAN)"]),
        ("blink", ["--address, -a ADDRESS", "Target device address (e.g., 0x10)\n"]),
    ],
)
def test_help(run, command, texts):
    status, out, err = run(*([command] if command else []), "-h")
    assert (status, err) == (0, "")
    for text in texts:
        assert text in out


# ---- scan -------------------------------------------------------------------------------------


def test_scan_every_adapter_found(bench, run):
    bench.ports = ["/dev/ttyACM0", "/dev/ttyACM1"]
    bench.hits = {"/dev/ttyACM0": [16, 33], "/dev/ttyACM1": []}
    assert run("scan") == (0, (
        "Connecting to device on port /dev/ttyACM0 ...\n[open /dev/ttyACM0]\n"
        "Scanning addresses from 0x10 to 0xFF ... (CTRL+C to cancel)\n"
        "Found 2 addresses: [16, 33]\n[close /dev/ttyACM0]\n"
        "Connecting to device on port /dev/ttyACM1 ...\n[open /dev/ttyACM1]\n"
        "Scanning addresses from 0x10 to 0xFF ... (CTRL+C to cancel)\n"
        "Found 0 addresses: []\n[close /dev/ttyACM1]\n"
    ), "")
    assert bench.calls == ["get_ports", ("scan", 16, 255), ("scan", 16, 255)]


@pytest.mark.parametrize("trouble", ["unopenable", "not_adapters"])
def test_scan_goes_on_after_an_adapter_it_could_not_scan(bench, run, trouble):
    bench.ports = ["/dev/a", "/dev/b"]
    getattr(bench, trouble).add("/dev/a")
    bench.hits = {"/dev/b": [300]}
    assert run("scan", "--begin", "0x100", "--end", "0x3FFE") == (1, (
        "Connecting to device on port /dev/a ...\n[open /dev/a]\n[close /dev/a]\n"
        "Connecting to device on port /dev/b ...\n[open /dev/b]\n"
        "Scanning addresses from 0x100 to 0x3FFE ... (CTRL+C to cancel)\n"
        "Found 1 addresses: [300]\n[close /dev/b]\n"
    ), "")


def test_the_ends_of_the_address_ranges_are_accepted(bench, run):
    assert run("scan", "--begin", "1", "--end", "0x3FFE")[0] == 0 and bench.calls[-1] == ("scan", 1, 0x3FFE)
    assert run("params", "-a", "0")[:2] == (0, (
        "[open /dev/ttyACM0]\n[close /dev/ttyACM0]\n"
        "Parameters for actuator connected by USB at port '/dev/ttyACM0'\n"
        "K_DAMPING: 0.10000000149011612\nMODE: Mode.POSITION\nFIRMWARE_VERSION: 2113\n"
    ))


def test_scan_without_adapters(bench, run):
    bench.ports = []
    assert run("scan") == (1, "No devices found.\n", "")


def test_scan_of_a_named_port(bench, run):
    assert run("scan", "-p", "/dev/named", "--begin", "0x20", "--end", "0x30") == (0, (
        "Connecting to device on port /dev/named ...\n[open /dev/named]\n"
        "Scanning addresses from 0x20 to 0x30 ... (CTRL+C to cancel)\n"
        "Found 0 addresses: []\n[close /dev/named]\n"
    ), "")
    assert "get_ports" not in bench.calls


@pytest.mark.parametrize("error", [OSError("unplugged"), KeyboardInterrupt()], ids=["error", "interrupt"])
def test_the_transport_is_closed_when_the_sweep_raises(bench, capsys, error):
    bench.fail = ("scan", error)
    with pytest.raises(type(error)):
        cli.command_scan(argparse.Namespace(command="scan", port=None, begin=16, end=255))
    assert capsys.readouterr().out.endswith("[close /dev/ttyACM0]\n")


# ---- params, blink, home ----------------------------------------------------------------------


def test_params_lists_every_parameter_after_closing(bench, run):
    assert run("params") == (0, (
        "[open /dev/ttyACM0]\n[close /dev/ttyACM0]\n"
        "Parameters for actuator connected by USB at port '/dev/ttyACM0'\n"
        "K_DAMPING: 0.10000000149011612\nMODE: Mode.POSITION\nFIRMWARE_VERSION: 2113\n"
    ), "")
    assert bench.calls == ["get_port", ("actuator", "/dev/ttyACM0", 0)]


@pytest.mark.parametrize(
    "address, connection", [("16", "0x10 (16)"), ("0xff", "0xFF (255)"), ("0x3FFE", "0x3FFE (16382)")]
)
def test_connection_text_on_the_bus(bench, run, address, connection):
    bench.parameters = {P.MODE: None}
    assert run("params", "-p", "/dev/x", "-a", address) == (0, (
        f"[open /dev/x]\n[close /dev/x]\nParameters for actuator connected by CAN at address {connection}\nMODE: None\n"
    ), "")


@pytest.mark.parametrize(
    "argv, out",
    [
        (["params", "-a", "16"], "[open /dev/ttyACM0]\nCould not connect by CAN at address 0x10 (16)\n[close /dev/ttyACM0]\n"),
        (["blink", "-a", "16"], "[open /dev/ttyACM0]\nCould not connect by CAN at address 0x10 (16)\n[close /dev/ttyACM0]\n"),
        (["home"], "[open /dev/ttyACM0]\nCould not connect by USB at port '/dev/ttyACM0'\n[close /dev/ttyACM0]\n"),
    ],
)
def test_an_actuator_that_does_not_answer(bench, run, argv, out):
    bench.answers = False
    assert run(*argv) == (1, out, "")
    assert "blink" not in bench.calls and "home" not in bench.calls


def test_no_single_adapter_found(bench, run):
    bench.ports = []
    bench.answers = False
    assert run("home") == (1, "[open ]\nCould not connect by USB at port ''\n[close ]\n", "")


def test_params_without_an_answer_prints_nothing(bench, run):
    bench.parameters = {}
    assert run("params", "-a", "16") == (1, "[open /dev/ttyACM0]\n[close /dev/ttyACM0]\n", "")


def test_blink(bench, run):
    assert run("blink", "-p", "/dev/x", "-a", "0x21") == (0, "[open /dev/x]\n[close /dev/x]\n", "")
    assert bench.calls == [("actuator", "/dev/x", 33), "blink"]


def test_blink_needs_a_bus_address(bench, run):
    assert run("blink", "-a", "0") == (1, "Address is required for blink command.\n", "")
    assert bench.calls == ["get_port"]  # the port is looked up first; nothing is opened


def test_home(bench, run):
    assert run("home", "-a", "16") == (0, (
        "[open /dev/ttyACM0]\nHome position set for actuator connected by CAN at address 0x10 (16)\n"
        "[close /dev/ttyACM0]\n"
    ), "")
    assert bench.calls[-1] == "home"


@pytest.mark.parametrize("handler", ["command_params", "command_blink", "command_home"])
def test_an_error_passes_after_the_close(bench, capsys, handler):
    bench.fail = ("connect", OSError("gone"))
    with pytest.raises(OSError, match="gone"):
        getattr(cli, handler)(args=argparse.Namespace(port="/dev/x", address=16))
    assert capsys.readouterr().out == "[open /dev/x]\n[close /dev/x]\n"


def test_handlers_assign_the_resolved_port_and_address(bench, capsys):
    args = argparse.Namespace(port=None, address=None)
    assert cli.command_home(args) is None
    assert (args.port, args.address) == ("/dev/ttyACM0", 0)
    with pytest.raises(TypeError):
        cli.command_home()
    with pytest.raises(TypeError):
        cli.command_home(args, args)
    with pytest.raises(TypeError):
        cli.command_home(namespace=args)
