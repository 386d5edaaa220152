"""Fixtures shared by the hardware actuator tests that run on a fake transport."""

import pytest

from support import clock as vclock
from support.fake_transport import FakeTransport
from vlx_api import velmor_actuator_real as real

Real = real.VelmorActuatorReal


@pytest.fixture
def transport():
    return FakeTransport()


@pytest.fixture
def act(transport):
    return Real(transport, 16)


@pytest.fixture
def clock(monkeypatch):
    return vclock.install(monkeypatch, real)
