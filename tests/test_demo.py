"""The main job: the demo drives a virtual actuator on the reference twin and
reports what it measured."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_demo_runs_and_reports_each_phase():
    if not os.environ.get("VLX_API_VIRTUAL_ASSETS_ROOT"):
        pytest.skip("the demo needs the asset tree of the build")
    proc = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = proc.stdout
    assert out.startswith("VLXTWIN_30 at address 0x10")
    assert len(re.findall(r"rise time [\d.]+ ms, overshoot [\d.]+ %, settling time [\d.]+ ms", out)) == 2
    assert "Impedance hold:" in out and "Feedback: 180 callbacks at 100 Hz" in out
    assert re.search(r"Simulated 1\.800 s \(36000 steps\) in [\d.]+ s of wall time: real-time factor [\d.]+", out)
