"""The interop layer itself (pyglue/), through its probe module: what no module of the package can show."""

import subprocess
import sys

import pytest
from support.pyglue_probe import probe, probe_dir  # noqa: F401  (fixtures)

# ---- classes put together in their documented order ----------------------------------------


def test_members_take_the_order_given(probe):
    cls = probe.class_in_order(["first", "second", "third"], ["third", "first", "second"])
    assert [name for name in vars(cls) if not name.startswith("__")] == ["third", "first", "second"]


@pytest.mark.parametrize(
    "defined, order, message",
    [
        (["kept", "renamed"], ["kept"], "Ordered.renamed is missing from the class order"),
        (["kept", "renamed"], ["kept", "old_name", "renamed"],
         "Ordered.old_name is in the class order but no member defines it"),
    ],
    ids=["member not in the order", "order names no member"],
)  # fmt: skip
def test_order_and_members_must_agree(probe, defined, order, message):
    # A module body that builds such a class fails its import with this message.
    with pytest.raises(RuntimeError) as raised:
        probe.class_in_order(defined, order)
    assert str(raised.value) == message


# ---- errors at the border to the C API --------------------------------------------------------


def test_a_forced_unwind_ends_only_its_thread(probe_dir):
    # pthread_exit inside a declared function: the unwind passes through the
    # function's error handling (swallowing it would abort the process).
    script = (
        f"import sys, threading; sys.path.insert(0, {str(probe_dir)!r}); import _pyglue_probe\n"
        "thread = threading.Thread(target=_pyglue_probe.end_this_thread, daemon=True)\n"
        "thread.start(); thread.join(0.5)\n"
        "print('main thread goes on')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "main thread goes on\n", "")
