"""README.md: its examples are excerpts of the tree and run as they stand."""

import re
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


def test_the_declaration_example_is_an_excerpt_of_the_runtime():
    excerpt = example_after("## How the modules are written", "cpp")
    assert excerpt in (ROOT / "src" / "vlx_api" / "_twin_runtime.cpp").read_text(encoding="utf-8")


def test_a_long_run_bounds_its_log_as_the_readme_shows(capsys):
    reference_twin.require(reference_twin.FULL)
    names = {}
    exec(compile(example_after("### The telemetry log's cost", "python"), "README.md", "exec"), names)
    assert capsys.readouterr().out == "5.0 1\n"
    act, log, columns = names["act"], names["log"], names["columns"]
    assert len(columns) == 65 and all(len(getattr(log, name)) == 1 for name in columns)

    # The same five seconds with the log left whole: the same samples, the same clock.
    whole = VelmorActuatorVirtual(address=0x10)
    whole.set_actuator(reference_twin.FULL)
    whole.connect()
    whole.start()
    whole.change_speed_setpoint(10.0)
    whole.step(steps=100000)
    every = whole.telemetry_log
    assert names["peak_speed"] == max(every.spd_fb)
    assert [getattr(log, name)[0] for name in columns if name != "time"] == [
        getattr(every, name)[-1] for name in columns if name != "time"
    ]
    assert log.time == pytest.approx(every.time[-1:], rel=0, abs=1e-12)
    assert act.get_sim_time(9) == whole.get_sim_time(9)

    # Later stamps go on from there.
    act.connect()
    whole.step(steps=2)
    act.step(steps=2)
    assert log.time == pytest.approx(every.time[-3:], rel=0, abs=1e-12)
    assert act.get_sim_time(9) == whole.get_sim_time(9) == 5.00005
