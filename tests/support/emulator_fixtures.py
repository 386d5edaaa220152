"""Fixture for the pty adapter emulator: closed after the test, which fails on any emulator error."""

import pytest

from support.emulator import AdapterEmulator


@pytest.fixture
def emulator():
    emu = AdapterEmulator()
    yield emu
    emu.close()
    assert emu.errors == []
