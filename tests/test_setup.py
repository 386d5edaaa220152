"""tools/deps, which `make deps` runs before anything compiles or makes a venv:
it installs missing compilers and GoogleTest with one apt-get install, and
where it cannot, stops with one line that names what is missing and why.

Each case runs the script on a PATH that holds only the commands it uses, and
the case's own compilers, apt-get and sudo: stand-ins that record how they were
called and, for apt-get, put in place what the packages would install."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

DEPS = Path(__file__).resolve().parents[1] / "tools" / "deps"
# What the script runs besides the compilers, id, apt-get and sudo each case provides.
COMMANDS = ("bash", "env", "mktemp", "rm")
GCC, GXX, LN = (shutil.which(name) for name in ("gcc", "g++", "ln"))
# The stand-in compilers run the real ones with the PATH these need for the assembler and linker.
REAL_PATH = "/usr/local/bin:/usr/bin:/bin"

pytestmark = pytest.mark.skipif(not (GCC and GXX and LN), reason="needs gcc, g++ and ln")


def executable(path: Path, text: str) -> None:
    path.write_text(text)
    path.chmod(0o755)


class Machine:
    def __init__(self, tmp_path: Path, uid: int):
        self.bin = tmp_path / "bin"
        self.package_files = tmp_path / "packages"  # what installing g++ would add to PATH
        self.log = tmp_path / "apt-get.log"
        self.header = tmp_path / "include" / "gtest" / "gtest.h"
        self.bin.mkdir()
        self.package_files.mkdir()
        self.header.parent.mkdir(parents=True)
        for name in COMMANDS:
            (self.bin / name).symlink_to(shutil.which(name))
        executable(self.bin / "id", f"#!/bin/sh\necho {uid}\n")
        self.compilers(self.package_files)

    def compilers(self, folder: Path, cxx_standard: str = "") -> None:
        # Flags after the caller's win, so a standard given here is the one the compiler gets.
        executable(folder / "cc", f'#!/bin/sh\nPATH={REAL_PATH} exec {GCC} "$@"\n')
        executable(folder / "c++", f'#!/bin/sh\nPATH={REAL_PATH} exec {GXX} "$@" {cxx_standard}\n')

    def gtest(self) -> None:
        self.header.write_text("")

    def apt_get(self, install: str) -> None:
        """install: "works" puts the packages' files in place, "does nothing"
        succeeds without them, "fails" exits as apt-get does for an unknown package."""
        action = {
            "works": f"""for package; do
  case "$package" in
    g++) {LN} -s "{self.package_files}/cc" "{self.package_files}/c++" "{self.bin}" ;;
    libgtest-dev) : > "{self.header}" ;;
  esac
done""",
            "does nothing": "",
            "fails": 'echo "E: Unable to locate package g++" >&2; exit 100',
        }[install]
        executable(self.bin / "apt-get", f"""#!/bin/sh
echo "${{SUDO_USER:-root}} ${{DEBIAN_FRONTEND:-}} $*" >> "{self.log}"
[ "$1" = install ] || exit 0
{action}
""")

    def sudo(self) -> None:
        # As sudo does by default: the caller's environment is dropped.
        executable(self.bin / "sudo", f'#!/bin/sh\nexec {shutil.which("env")} -i PATH="$PATH" SUDO_USER=tester "$@"\n')

    def apt_calls(self) -> list[tuple[str, str, list[str]]]:
        """(who ran it, DEBIAN_FRONTEND, arguments) for each apt-get run."""
        if not self.log.exists():
            return []
        calls = []
        for line in self.log.read_text().splitlines():
            user, frontend, *args = line.split(" ")
            calls.append((user, frontend, [arg for arg in args if arg]))
        return calls

    def run(self, **env: str) -> subprocess.CompletedProcess:
        env = {"PATH": str(self.bin), "PYTHON": sys.executable, "GTEST_HEADER": str(self.header)} | env
        return subprocess.run([str(DEPS)], env=env, capture_output=True, text=True, timeout=120)


NOT_CALLED = None  # apt-get never runs
CASES = {
    # id: (uid, sudo on PATH, what apt-get install does (None: no apt-get), compilers on PATH (None: none,
    # "": working ones, else the C++ standard they are stuck at), GoogleTest there, environment, packages
    # apt-get installs, words of the one line on stderr (None: no output, exit status 0))
    "root installs g++": (0, False, "works", None, True, {}, {"g++"}, None),
    "sudo installs g++ and GoogleTest in one go": (1000, True, "works", None, False, {}, {"g++", "libgtest-dev"}, None),
    "no apt-get": (0, False, None, None, True, {}, NOT_CALLED, ["C++17 compiler", "C compiler", "no apt-get", "g++"]),
    "not root and no sudo": (1000, False, "works", None, True, {}, NOT_CALLED, ["C++17 compiler", "no sudo", "g++"]),
    "apt-get fails": (0, False, "fails", None, True, {}, {"g++"},
                      ["C++17 compiler", "E: Unable to locate package g++"]),
    "installed, still no compiler": (0, False, "does nothing", None, True, {}, {"g++"}, ["C++17 compiler", "after"]),
    "a C++14 compiler is no C++17 compiler": (0, False, None, "-std=c++14", True, {}, NOT_CALLED, ["C++17 compiler"]),
    "only GoogleTest missing": (0, False, None, "", False, {}, NOT_CALLED, ["GoogleTest", "libgtest-dev"]),
    # CMake would still take CXX after g++ is installed, so installing it helps nothing.
    "CXX names a broken compiler": (0, False, "works", "", True, {"CXX": "nosuch++ -O2"}, NOT_CALLED,
                                    ["CXX", "nosuch++"]),
    "no Python and no compiler": (0, False, None, None, True, {"PYTHON": ""}, NOT_CALLED,
                                  ["C++17 compiler", "Python 3.11"]),
    "everything there, not root": (1000, False, "works", "", True, {}, NOT_CALLED, None),
}


@pytest.mark.parametrize(("uid", "sudo", "apt_get", "compilers", "gtest", "env", "installed", "words"),
                         CASES.values(), ids=CASES.keys())
def test_deps_installs_what_is_missing_or_says_in_one_line(tmp_path, uid, sudo, apt_get, compilers, gtest, env,
                                                           installed, words):
    machine = Machine(tmp_path, uid)
    if compilers is not None:
        machine.compilers(machine.bin, compilers)
    if gtest:
        machine.gtest()
    if apt_get:
        machine.apt_get(apt_get)
    if sudo:
        machine.sudo()

    done = machine.run(**env)

    assert done.stdout == ""
    if words is None:
        assert (done.returncode, done.stderr) == (0, "")
    else:
        assert done.returncode == 1
        assert done.stderr.startswith("make deps: ") and done.stderr.count("\n") == 1, done.stderr
        for word in words:
            assert word in done.stderr
    calls = machine.apt_calls()
    if installed is NOT_CALLED:
        assert calls == []
        return
    # One update, then one install of everything missing, as root or through sudo, never asking questions.
    assert [args[0] for _, _, args in calls] == ["update", "install"]
    assert {user for user, _, _ in calls} == {"tester" if uid else "root"}
    install = calls[1]
    assert install[1] == "noninteractive"
    assert {arg for arg in install[2][1:] if not arg.startswith("-")} == installed



def test_the_readme_quotes_the_line_of_a_machine_without_compilers_or_apt_get(tmp_path):
    readme = (DEPS.parents[1] / "README.md").read_text(encoding="utf-8")
    quoted = re.search(r"```text\n(make deps: .*)\n```", readme).group(1)
    machine = Machine(tmp_path, uid=0)
    machine.gtest()
    assert machine.run().stderr == quoted + "\n"
