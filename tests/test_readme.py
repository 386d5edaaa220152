"""README.md: its examples are excerpts of the tree and run as they stand. The
virtual-actuator examples run as a user runs them: saved as a file, in a fresh
process whose environment holds only what the README tells the user to set."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from support import reference_twin

from vlx_api.velmor_actuator_virtual import VelmorActuatorVirtual

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text(encoding="utf-8")


def example_after(heading: str, language: str) -> str:
    """The first code block in `language` after the README's `heading`."""
    section = README[README.index(heading) :]
    return re.search(rf"```{language}\n(.*?)```", section, re.S).group(1)


def section(title: str) -> str:
    """The README's text under `## title`, its subsections included."""
    return next(part for part in README.split("\n## ") if part.startswith(title + "\n"))


def blocks(text: str, language: str) -> list[str]:
    return re.findall(rf"```{language}\n(.*?)```", text, re.S)


VIRTUAL = section("Using a virtual actuator")


def readme_environment() -> dict[str, str]:
    """The environment of a user who followed the README: the inherited one
    without the asset root that `make` sets, then the README's set-up line run
    by a shell in the project folder, before the first example."""
    reference_twin.require(reference_twin.FULL)  # `make` built the tree
    setup = blocks(VIRTUAL[: VIRTUAL.index("```python")], "sh")
    assert setup, "the README says what to set before its first example"
    inherited = {name: value for name, value in os.environ.items() if name != reference_twin.ROOT_VARIABLE}
    shell = subprocess.run(["bash", "-c", f"{setup[0]}\nprintenv {reference_twin.ROOT_VARIABLE}"], cwd=ROOT,
                           env=inherited, capture_output=True, text=True, timeout=30)
    assert shell.returncode == 0, f"the set-up line exports no {reference_twin.ROOT_VARIABLE}: {shell.stderr}"
    return inherited | {reference_twin.ROOT_VARIABLE: shell.stdout.rstrip("\n")}


def run_example(source: str, folder: Path, script_folder: Path) -> subprocess.CompletedProcess:
    """`source` saved as a file and run by the venv's python in `folder`."""
    script = script_folder / "example.py"
    script.write_text(source, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=folder, env=readme_environment(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done


def test_the_declaration_example_is_an_excerpt_of_the_runtime():
    excerpt = example_after("## How the modules are written", "cpp")
    assert excerpt in (ROOT / "src" / "vlx_api" / "_twin_runtime.cpp").read_text(encoding="utf-8")


def assert_a_one_second_position_step(out: str):
    """What the by-name example prints: feedback at 100 Hz of simulated time
    from address 0x10, then the position reached and the samples logged."""
    *feedback, last = out.splitlines()
    assert len(feedback) == 100 and all(line.startswith("16 {<VLX_Items.POSITION_FB: 76>: ") for line in feedback)
    position, samples = last.split()
    assert float(position) == pytest.approx(1.0, abs=1e-3) and samples == "20000"


@pytest.mark.parametrize("in_project_folder", [True, False], ids=["project folder", "another folder"])
def test_the_by_name_example_runs_as_written(tmp_path, in_project_folder):
    done = run_example(blocks(VIRTUAL, "python")[0], ROOT if in_project_folder else tmp_path, tmp_path)
    assert_a_one_second_position_step(done.stdout)


# Run before the by-name example: PyYAML cannot be imported, as if it were not installed.
WITHOUT_PYYAML = 'import sys\n\nsys.modules["yaml"] = None\n'

# Run after it: each reader of a catalogue file prints the error it raises.
CATALOGUE_READERS = """
import os
from vlx_api import _twin_catalog

catalogue = os.path.join(os.environ["VLX_API_VIRTUAL_ASSETS_ROOT"], "data/assets/actuators/actuators_library.yaml")
for read in (lambda: VelmorActuatorVirtual().set_actuator("VLXTWIN_30", library_path=catalogue),
             lambda: _twin_catalog.get_actuator_spec("VLXTWIN_30"),
             lambda: _twin_catalog.load_actuator_library(),
             lambda: _twin_catalog.load_actuator_library_data(catalogue)):
    try:
        read()
    except ImportError as error:
        print(f"ImportError: {error}")
"""


def test_only_a_catalogue_file_needs_pyyaml(tmp_path):
    described = re.findall(r"`(ImportError: [^`]*)`", section("Installing"))
    assert described, "the README names the error raised without PyYAML"
    done = run_example(WITHOUT_PYYAML + blocks(VIRTUAL, "python")[0] + CATALOGUE_READERS, tmp_path, tmp_path)
    out = done.stdout.splitlines()
    assert_a_one_second_position_step("\n".join(out[:-4]))
    assert out[-4:] == described * 4


# Run after the bounded-log example: what it kept, as JSON, once at the end
# and again two steps later.
REPORT = """
import json


def report():
    kept = {name: getattr(log, name) for name in columns}
    print(json.dumps({"peak_speed": peak_speed, "kept": kept, "sim_time": act.get_sim_time(9)}))


report()
act.connect()
act.step(steps=2)
report()
"""


def test_a_long_run_bounds_its_log_as_the_readme_shows(tmp_path):
    done = run_example(blocks(VIRTUAL, "python")[1] + REPORT, tmp_path, tmp_path)
    printed, *reports = done.stdout.splitlines()
    assert printed == "5.0 1"
    at_the_end, later = (json.loads(report) for report in reports)
    kept = at_the_end["kept"]
    assert len(kept) == 65 and all(len(samples) == 1 for samples in kept.values())

    # The same five seconds with the log left whole: the same samples, the same clock.
    whole = VelmorActuatorVirtual(address=0x10)
    whole.set_actuator(reference_twin.FULL)
    whole.connect()
    whole.start()
    whole.change_speed_setpoint(10.0)
    whole.step(steps=100000)
    every = whole.telemetry_log
    assert at_the_end["peak_speed"] == max(every.spd_fb)
    assert [samples[0] for name, samples in kept.items() if name != "time"] == [
        getattr(every, name)[-1] for name in kept if name != "time"
    ]
    assert kept["time"] == pytest.approx(every.time[-1:], rel=0, abs=1e-12)
    assert at_the_end["sim_time"] == whole.get_sim_time(9)

    # Later stamps go on from there.
    whole.step(steps=2)
    assert later["kept"]["time"] == pytest.approx(every.time[-3:], rel=0, abs=1e-12)
    assert later["sim_time"] == whole.get_sim_time(9) == 5.00005


# The process's resident memory, read before the loop of long runs and after
# it, printed as JSON: its growth at the end, after one more collection, and
# at its peak.
RESIDENT = """
import os as _os
import resource as _resource


def _resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _os.sysconf("SC_PAGE_SIZE")


_before = _resident()
"""
GROWTH = """
import gc as _gc
import json as _json

_held = _resident() - _before
_gc.collect()
print(_json.dumps({"held": _held, "collected": _resident() - _before,
                   "peak": _resource.getrusage(_resource.RUSAGE_SELF).ru_maxrss * 1024 - _before}))
"""
MB = 1 << 20


def loop_of_long_runs(means: str) -> str:
    """The README's loop of long runs, dropping each actuator by `means`:
    as written, with its log's lists cleared in place of its last two lines,
    or without its last line."""
    loop, clearing = blocks(VIRTUAL.split("### When a log's memory comes back")[1], "python")[:2]
    drop, collect = re.search(r"\n(    del act\b.*\n)(    gc\.collect\(\).*\n)$", loop).groups()
    if means == "gc.collect()":
        return loop
    if means == "lists cleared":
        return "import dataclasses\n" + loop.removesuffix(drop + collect) + clearing
    return loop.removesuffix(collect)


# AddressSanitizer's allocator (`make sanitize`) holds what is freed in
# quarantine and gives little of it back to the system, so there the process's
# resident memory cannot show a log coming back.
UNDER_ADDRESS_SANITIZER = "libasan" in Path("/proc/self/maps").read_text(encoding="utf-8")


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("means", ["gc.collect()", "lists cleared", "neither"])
def test_a_loop_of_long_runs_gets_its_memory_back_as_the_readme_shows(tmp_path, means):
    done = run_example(RESIDENT + loop_of_long_runs(means) + GROWTH, tmp_path, tmp_path)
    *printed, growth = done.stdout.splitlines()
    loads = [float(line.split()[0]) for line in printed]
    assert loads == [0.0, 0.1, 0.2, 0.3, 0.4, 0.5]
    assert [float(line.split()[1]) for line in printed] == pytest.approx(loads, abs=0.01)  # torque meets the load
    # A run's log takes some 300 MB. The growth counts the package's import
    # and the twin's library too: some 30 MB.
    growth = json.loads(growth)
    if means == "neither":
        assert growth["held"] > 200 * MB, "the last run's log waits for the collector"
        assert growth["collected"] < growth["held"] / 4, "a collection frees it"
    else:
        assert growth["held"] < 64 * MB, "every log is freed as its run ends"
        assert growth["peak"] < 480 * MB, "never more than one log at a time"
