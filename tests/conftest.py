import os
import signal
import sys

import pytest

# Tests exercise the installed package, never the sources under src/.
import vlx_api

if "site-packages" not in (vlx_api.__file__ or ""):
    raise RuntimeError(f"vlx_api imported from {vlx_api.__file__}, not from the installed package")

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler for the test's duration.

    A test that delivers SIGINT expects a KeyboardInterrupt, which only
    Python's default handler raises; whoever started the run may have
    installed another or ignored the signal (a background job does).
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
