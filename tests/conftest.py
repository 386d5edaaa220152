import os
import sys

import pytest

# Tests exercise the installed package; a source checkout on sys.path would
# shadow it with a directory of C++ files.
import vlx_api

if "site-packages" not in (vlx_api.__file__ or ""):
    raise RuntimeError(f"vlx_api imported from {vlx_api.__file__}, not from the installed package")

sys.path.insert(0, os.path.dirname(__file__))
