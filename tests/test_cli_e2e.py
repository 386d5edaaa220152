"""velmor_cli end to end: the installed console script in a subprocess, on the
pty adapter emulator with emulated actuators behind it. Discovery by USB ids
runs in-process, with the serial port listing faked."""

import concurrent.futures
import ctypes
import io
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest
import serial.tools.list_ports
from support.actuator_emulator import EmulatedActuator, add_bus
from support.emulator import AdapterEmulator
from support.emulator_fixtures import emulator  # noqa: F401
from support.waiting import wait_until

from vlx_api import velmor_cli
from vlx_api.vlx_over_usb import VlxOverUsb

SCRIPT = str(Path(sys.executable).with_name("velmor_cli"))
PING, GET_PARAMETERS = 64, 12


def velmor_cli_run(*argv, **options):
    return subprocess.run([SCRIPT, *argv], capture_output=True, text=True, timeout=60, **options)


# Execs the script with SIGINT at its default whatever the test run was
# started with (an ignored SIGINT is inherited, and Python then installs no
# handler). A preexec_fn would do the same, but is not safe in a test process
# that runs threads (the emulators').
WITH_DEFAULT_SIGINT = (
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])"
)


def velmor_cli_start(*argv):
    """The script running, as a process that Ctrl-C interrupts."""
    return subprocess.Popen([sys.executable, "-c", WITH_DEFAULT_SIGINT, SCRIPT, *argv],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ctrl_c(process, thread=None):
    """SIGINT to one thread of the process (its main thread by default): the
    kernel hands the Ctrl-C of a terminal to any thread that does not block
    it, the transport's reader included."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.tgkill(process.pid, thread or process.pid, signal.SIGINT) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def received(emulator, address, action):
    return any(frame.action == action for frame in emulator.frames_for(address))


def test_version_and_help_of_the_installed_script():
    version = velmor_cli_run("--version")
    assert (version.returncode, version.stdout) == (0, f"vlx_api {velmor_cli.__version__}\n")
    help_text = velmor_cli_run("scan", "-h")
    assert help_text.returncode == 0 and help_text.stdout.startswith("usage: velmor_cli scan [-h]")


def test_scan_an_emulated_bus(emulator):
    add_bus(emulator, {16: {}, 18: {"model_code": 9, "firmware_word": 0xFFFF}})
    port = emulator.port
    done = velmor_cli_run("scan", "-p", port, "--begin", "0x10", "--end", "0x12")
    assert (done.returncode, done.stdout) == (0, (
        f"Connecting to device on port {port} ...\n"
        f"CAN_ADAPTER version 1.1.1 connected at port '{port}'\n"
        "Scanning addresses from 0x10 to 0x12 ... (CTRL+C to cancel)\n"
        "Device found: address 0x10 (16)\tmodel TARN_L\tfirmware version 1.1.1\n"
        "Device found: address 0x12 (18)\tmodel TARN_S\tfirmware version 31.31.63\n"
        "Found 2 addresses: [16, 18]\n"
    )), done.stderr
    assert sorted({f.address for f in emulator.frames}) == [0, 16, 17, 18]


def test_params(emulator):
    emulator.add(EmulatedActuator(16, model_code=2, firmware_word=0x1083))
    done = velmor_cli_run("params", "-p", emulator.port, "-a", "0x10")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[0] == "Parameters for actuator connected by CAN at address 0x10 (16)"
    assert len(lines) == 1 + 31
    for line in ["K_DAMPING: 0.10000000149011612", "KP_POSITION: 1.5", "MODE: Mode.SPEED", "FIRMWARE_VERSION: 4227",
                 "VLX_ADDRESS: 16.0", "SERIAL_NUMBER: 4660", "CAN_HIGH_SPEED: 0.0"]:
        assert line in lines


def test_blink_and_home(emulator):
    device = emulator.add(EmulatedActuator(16))
    blink = velmor_cli_run("blink", "-p", emulator.port, "-a", "16")
    assert (blink.returncode, blink.stdout) == (0, ""), blink.stderr
    home = velmor_cli_run("home", "--port", emulator.port, "--address", "16")
    assert (home.returncode, home.stdout) == (0, "Home position set for actuator connected by CAN at address 0x10 (16)\n")
    assert wait_until(lambda: device.blinks == 1 and device.position == 0.0)


def test_failures_end_with_status_1(emulator):
    port = emulator.port
    silent_actuator = velmor_cli_run("params", "-p", port, "-a", "0x11")
    assert (silent_actuator.returncode, silent_actuator.stdout) == (1, "Could not connect by CAN at address 0x11 (17)\n")
    missing = str(Path(port).with_name("no-such-port"))
    unopened = velmor_cli_run("scan", "-p", missing)
    assert (unopened.returncode, unopened.stdout) == (1, f"Connecting to device on port {missing} ...\n")
    assert f"Couldn't connect to port {missing}" in unopened.stderr


def test_a_silent_adapter():
    with AdapterEmulator(with_adapter=False) as silent:
        done = velmor_cli_run("scan", "-p", silent.port)
        assert (done.returncode, done.stdout) == (1, (
            f"Connecting to device on port {silent.port} ...\nDevice at port '{silent.port}' not responding\n"
        ))
        assert [f.payload for f in silent.frames] == [bytes([64])]  # one ping, no sweep


def test_a_device_plugged_in_directly_is_not_swept():
    with AdapterEmulator() as direct:
        direct.adapter.model_code = 1  # an actuator, not a CAN adapter
        done = velmor_cli_run("scan", "-p", direct.port)
        assert (done.returncode, done.stdout) == (1, (
            f"Connecting to device on port {direct.port} ...\nTARN_L connected via USB at port '{direct.port}'\n"
        ))


# ---- Ctrl-C ----------------------------------------------------------------------------------------


def interrupted_sweep(rng):
    """One scan of the whole range, interrupted at a random moment of its
    sweep in a random thread. Returns what is wrong with the outcome, or None."""
    with AdapterEmulator() as emu:
        add_bus(emu, {0x14: {}, 0x16: {}})
        cli = velmor_cli_start("scan", "-p", emu.port, "--begin", "0x13", "--end", "0x3FFE")
        try:
            if not emu.wait_frames(1, address=0x13, timeout=20):
                return "the sweep did not start"
            time.sleep(rng.uniform(0.0, 0.6))
            thread = rng.choice(sorted(int(tid) for tid in os.listdir(f"/proc/{cli.pid}/task")))
            ctrl_c(cli, thread)
            try:
                out, err = cli.communicate(timeout=1.0)
            except subprocess.TimeoutExpired:
                return f"still running a second after Ctrl-C to thread {thread} of {cli.pid}"
        finally:
            if cli.poll() is None:
                cli.kill()
                cli.communicate()
    lines = out.splitlines()
    found = [int(line.split("(")[1].split(")")[0]) for line in lines if line.startswith("Device found")]
    if (cli.returncode, err, lines[-1:]) != (0, "", [f"Found {len(found)} addresses: {found}"]):
        return f"status {cli.returncode}, stdout {lines[-2:]}, stderr {err!r}"
    return None


def test_every_ctrl_c_during_the_sweep_ends_it():
    rng = random.Random()
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        outcomes = list(pool.map(interrupted_sweep, [random.Random(rng.random()) for _ in range(24)]))
    assert [outcome for outcome in outcomes if outcome] == []


def answer_pings_only(emulator, address):
    emulator.on(address, lambda frame: frame.action == PING and emulator.send(address, [128, 1, 0, 0x41, 0x08]))


@pytest.mark.parametrize(
    "argv, setup, awaited, out",
    [
        (["params", "-a", "0x11"], None, (0x11, PING), ""),  # connecting to an actuator that does not answer
        (["scan"], lambda emu: emu.remove(0), (0, PING), "Connecting to device on port {port} ...\n"),
        (["params", "-a", "16"], lambda emu: answer_pings_only(emu, 16), (16, GET_PARAMETERS), ""),
        (["blink", "-a", "0x11"], None, (0x11, PING), ""),
        (["home", "-a", "0x11"], None, (0x11, PING), ""),
    ],
    ids=["connecting", "adapter check", "parameter read", "blink", "home"],
)
def test_ctrl_c_outside_a_sweep_ends_the_run_with_130(emulator, argv, setup, awaited, out):
    if setup:
        setup(emulator)
    cli = velmor_cli_start(*argv, "-p", emulator.port)
    try:
        assert wait_until(lambda: received(emulator, *awaited), 10)
        ctrl_c(cli)
        done = cli.communicate(timeout=2)
    finally:
        if cli.poll() is None:
            cli.kill()
    assert (cli.returncode, *done) == (130, out.format(port=emulator.port), "")


# ---- the adapter pulled out, a closed output pipe ----------------------------------------------------


def test_an_adapter_pulled_out_ends_the_scan(emulator):
    add_bus(emulator, {16: {}, 18: {}})
    unplugged = []

    def unplug(frame):
        emulator.unplug()
        unplugged.append(time.monotonic())

    emulator.on(0x20, unplug)
    port = emulator.port
    cli = velmor_cli_start("scan", "-p", port, "--begin", "0x10", "--end", "0x1FF")
    try:
        out, err = cli.communicate(timeout=5)
        ended = time.monotonic()
    finally:
        if cli.poll() is None:
            cli.kill()
    assert (cli.returncode, out, err) == (1, (
        f"Connecting to device on port {port} ...\n"
        f"CAN_ADAPTER version 1.1.1 connected at port '{port}'\n"
        "Scanning addresses from 0x10 to 0x1FF ... (CTRL+C to cancel)\n"
        "Device found: address 0x10 (16)\tmodel TARN_L\tfirmware version 1.1.1\n"
        "Device found: address 0x12 (18)\tmodel TARN_L\tfirmware version 1.1.1\n"
        "Found 2 addresses: [16, 18]\n"
        f"Lost the connection to the adapter at port '{port}'\n"
    ), "")
    assert ended - unplugged[0] < 1.0


@pytest.mark.parametrize("reader", ["head -1", "gone"])
def test_a_closed_output_pipe(emulator, reader):
    add_bus(emulator, {16: {}})
    argv = [SCRIPT, "scan", "-p", emulator.port, "--begin", "0x10", "--end", "0x30"]
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    if reader == "head -1":
        # Unbuffered, every line is written as it is printed: head is gone long before the last.
        done = subprocess.run(["bash", "-c", '"$@" | head -1; exit "${PIPESTATUS[0]}"', "bash", *argv],
                              capture_output=True, text=True, timeout=60, env=env | {"PYTHONUNBUFFERED": "1"})
        assert done.stdout == f"Connecting to device on port {emulator.port} ...\n"
    else:
        # Buffered, everything is written at the end, into a pipe nobody reads.
        read_end, write_end = os.pipe()
        os.close(read_end)
        done = subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60, env=env)
        os.close(write_end)
    assert (done.returncode, done.stderr) == (1, "")


# ---- refusals a technician can act on -----------------------------------------------------------------


@pytest.mark.parametrize("command", ["params", "home"])
def test_the_can_adapter_is_no_actuator(emulator, command):
    done = velmor_cli_run(command, "-p", emulator.port)
    assert (done.returncode, done.stdout, done.stderr) == (1, (
        f"The device at port '{emulator.port}' is the CAN adapter; --address selects an actuator behind it\n"
    ), "")
    assert [frame.payload for frame in emulator.frames] == [bytes([PING])]  # nothing after the ping


@pytest.mark.parametrize("kind", ["missing", "directory", "regular file", "null device"])
def test_a_port_that_does_not_open(tmp_path, kind):
    path = {"missing": tmp_path / "ttyNOPE", "directory": tmp_path, "regular file": tmp_path / "file",
            "null device": Path(os.devnull)}[kind]
    if kind == "regular file":
        path.write_text("")
    for argv in (["params", "-a", "0x10"], ["blink", "-a", "0x10"], ["home"]):
        done = velmor_cli_run(*argv, "-p", str(path))
        # The transport's one line names the port and the reason; no ping goes out.
        assert (done.returncode, done.stdout) == (1, ""), argv
        assert done.stderr.startswith(f"Couldn't connect to port {path}: ") and done.stderr.count("\n") == 1, argv


# ---- discovery by USB ids (in-process) ------------------------------------------------------------


@pytest.fixture
def discovered(emulator, monkeypatch):
    entry = types.SimpleNamespace(device=emulator.port, vid=VlxOverUsb.USB_VENDOR_ID, pid=VlxOverUsb.USB_PRODUCT_ID_MIN)
    stranger = types.SimpleNamespace(device="/dev/ttyS0", vid=0x1234, pid=1)
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [stranger, entry])
    return emulator


def run_main(monkeypatch, capsys, *argv):
    monkeypatch.setattr(sys, "argv", ["velmor_cli", *argv])
    assert velmor_cli.main() is None
    return capsys.readouterr().out


def test_scan_finds_the_adapter_by_its_usb_ids(discovered, monkeypatch, capsys):
    add_bus(discovered, {17: {}})
    port = discovered.port
    assert run_main(monkeypatch, capsys, "scan", "--end", "0x11") == (
        f"Connecting to device on port {port} ...\n"
        f"CAN_ADAPTER version 1.1.1 connected at port '{port}'\n"
        "Scanning addresses from 0x10 to 0x11 ... (CTRL+C to cancel)\n"
        "Device found: address 0x11 (17)\tmodel TARN_L\tfirmware version 1.1.1\n"
        "Found 1 addresses: [17]\n"
    )


def test_home_on_the_device_plugged_in_directly(discovered, monkeypatch, capsys):
    discovered.adapter.model_code = 1  # an actuator, not a CAN adapter
    port = discovered.port
    assert run_main(monkeypatch, capsys, "home") == f"Home position set for actuator connected by USB at port '{port}'\n"
    assert wait_until(lambda: [f.payload for f in discovered.frames_for(0)][-1:] == [bytes([10])])


# ---- every port closed, whatever ends the run (in-process) -----------------------------------------


def recorded_transports(monkeypatch, opened=None, closing=None):
    """The transports the program makes, with what happens as each opens and as it is closed."""
    made = []

    class Recorded(VlxOverUsb):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)
            if opened:
                opened(self)

        def close(self):
            if closing:
                closing(self)
            super().close()

    monkeypatch.setattr(velmor_cli, "VlxOverUsb", Recorded)
    return made


def closed(transport):
    return not transport._ser.is_open and not transport._polling_thread.is_alive()


def run_to_its_end(monkeypatch, *argv):
    """main()'s exit status. A Ctrl-C that escapes main() fails the test
    instead of ending the test run."""
    monkeypatch.setattr(sys, "argv", ["velmor_cli", *argv])
    try:
        velmor_cli.main()
    except SystemExit as ended:
        return ended.code
    except KeyboardInterrupt:
        pytest.fail("KeyboardInterrupt passed out of main()")
    return 0


def test_ctrl_c_while_connecting_closes_the_port(emulator, monkeypatch, default_sigint):
    made = recorded_transports(monkeypatch)
    main = threading.main_thread().ident
    emulator.on(0x11, lambda frame: signal.pthread_kill(main, signal.SIGINT))
    assert run_to_its_end(monkeypatch, "params", "-p", emulator.port, "-a", "0x11") == 130
    assert len(made) == 1 and closed(made[0])


def test_ctrl_c_twice_while_the_port_closes(emulator, monkeypatch, capsys, default_sigint):
    add_bus(emulator, {16: {}})
    main = threading.main_thread().ident

    def pressed_twice(transport):
        for _ in range(2):
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.01)

    made = recorded_transports(monkeypatch, closing=pressed_twice)
    assert run_to_its_end(monkeypatch, "scan", "-p", emulator.port, "--begin", "0x10", "--end", "0x11") == 130
    assert capsys.readouterr().out.endswith("Found 1 addresses: [16]\n")
    assert len(made) == 1 and closed(made[0])


def test_a_closed_output_pipe_closes_the_port(emulator, monkeypatch):
    add_bus(emulator, {16: {}})
    read_end, write_end = os.pipe()
    out = io.TextIOWrapper(io.FileIO(write_end, "w"), line_buffering=True)
    made = recorded_transports(monkeypatch, opened=lambda transport: os.close(read_end))  # the reader goes away
    monkeypatch.setattr(sys, "stdout", out)
    try:
        assert run_to_its_end(monkeypatch, "scan", "-p", emulator.port, "--begin", "0x10", "--end", "0x11") == 1
        assert len(made) == 1 and closed(made[0])
        # What is still buffered goes nowhere at interpreter exit, instead of failing there.
        assert os.path.samestat(os.fstat(write_end), os.stat(os.devnull))
    finally:
        monkeypatch.undo()
        out.close()
