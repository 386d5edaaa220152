# vlx_api developer commands. `make test` and `make demo` work on a fresh machine.

SHELL := /bin/bash
# Python 3.13 is the target; pyenv provides it on our machines. Falls back to python3.
PYTHON ?= $(shell tools/find-python)
VENV := .venv
VPY := $(VENV)/bin/python
NATIVE_BUILD := build/native
ASSETS := $(abspath $(NATIVE_BUILD)/twin_assets)
JOBS ?= $(shell nproc)

.PHONY: all deps venv native install ctest pytest test demo bench clean

all: install

# System packages: GoogleTest for the native core's tests.
deps:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libgtest-dev >/dev/null; \
	fi

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "cmake>=3.18" ninja "scikit-build-core>=0.10" "pybind11>=3.0,<4"

venv: $(VPY)

# Native core, GoogleTest suites and the reference digital twin with its asset tree.
native: deps venv
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(NATIVE_BUILD) -G Ninja -DVLX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(NATIVE_BUILD) -j $(JOBS)

ctest: native
	PATH="$(abspath $(VENV))/bin:$$PATH" ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j $(JOBS)

# The package as users get it: a regular (non-editable) install into the venv.
# The build tools live in the venv and the package build keeps its build
# directory (build/<wheel tag>), so a rebuild compiles only what changed, and
# the install is redone only when a source of the package changed.
INSTALLED := build/.installed
PACKAGE_SOURCES := $(shell find vlx_api pyglue native -type f 2>/dev/null) CMakeLists.txt pyproject.toml

$(INSTALLED): $(PACKAGE_SOURCES) | $(VPY)
	$(VPY) -m pip install -q --no-build-isolation ".[test]"
	@mkdir -p $(dir $@) && touch $@

install: $(INSTALLED)

pytest: install native
	VLX_API_VIRTUAL_ASSETS_ROOT="$(ASSETS)" $(VENV)/bin/pytest -q -p no:cacheprovider tests

test: ctest pytest

demo: install native
	VLX_API_VIRTUAL_ASSETS_ROOT="$(ASSETS)" $(VPY) examples/demo.py

bench: install native
	@for b in bench/bench_*.py; do echo "== $$b"; VLX_API_VIRTUAL_ASSETS_ROOT="$(ASSETS)" $(VPY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
