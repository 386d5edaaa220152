"""velmor_cli end to end: the installed console script in a subprocess, on the
pty adapter emulator with emulated actuators behind it. Discovery by USB ids
runs in-process, with the serial port listing faked."""

import subprocess
import sys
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


def velmor_cli_run(*argv):
    script = Path(sys.executable).with_name("velmor_cli")
    return subprocess.run([str(script), *argv], capture_output=True, text=True, timeout=60)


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
    port = discovered.port
    assert run_main(monkeypatch, capsys, "home") == f"Home position set for actuator connected by USB at port '{port}'\n"
    assert wait_until(lambda: [f.payload for f in discovered.frames_for(0)][-1:] == [bytes([10])])
