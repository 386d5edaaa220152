# vlx_api developer commands. `make test` and `make demo` work on a fresh Debian or Ubuntu
# machine with make and Python 3.11+: both run `make deps` first, which installs the
# compilers, GoogleTest and Python parts that are missing with apt-get.

SHELL := /bin/bash
# Python 3.13 is the target; pyenv provides it on our machines. Falls back to python3.
# When there is none, `make deps` says so (in its one line), so find-python stays quiet.
PYTHON ?= $(shell tools/find-python 2>/dev/null)
VENV := .venv
VPY := $(VENV)/bin/python
NATIVE_BUILD := build/native
ASSETS := $(abspath $(NATIVE_BUILD)/twin_assets)
JOBS ?= $(shell nproc)

.PHONY: all deps venv native install ctest pytest test demo bench sanitize clean

all: install

# System packages: C and C++17 compilers, GoogleTest for the native core's tests,
# and the Python's headers and venv module, installed with apt-get when missing.
# Everything that compiles or makes a venv waits for it (`| deps`: it runs first
# without making those targets out of date).
deps:
	@PYTHON="$(PYTHON)" tools/deps

$(VPY): | deps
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
PACKAGE_SOURCES := $(shell find src pyglue native -type f 2>/dev/null) CMakeLists.txt pyproject.toml

$(INSTALLED): $(PACKAGE_SOURCES) | deps $(VPY)
	@$(VPY) -c "import scikit_build_core, pybind11" 2>/dev/null || \
	  $(VPY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4"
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

# AddressSanitizer and UndefinedBehaviorSanitizer over both test suites: the
# native core's GoogleTest suites, then pytest against the package built with
# the sanitizers into a venv of its own (the interpreter is not instrumented,
# so the runtime is preloaded, with the C++ runtime that its exception
# interceptor needs to find at start-up). For native code that reads and writes raw
# memory: frames, records, twin structures, the tick loop. Not part of CI.
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
SAN_VENV := .venv-sanitize
SAN_VPY := $(SAN_VENV)/bin/python
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:handle_segv=1 UBSAN_OPTIONS=print_stacktrace=1

$(SAN_VPY): | deps
	$(PYTHON) -m venv $(SAN_VENV)
	$(SAN_VPY) -m pip install -q --upgrade pip
	$(SAN_VPY) -m pip install -q "cmake>=3.18" ninja "scikit-build-core>=0.10" "pybind11>=3.0,<4"

sanitize: deps $(SAN_VPY) native
	PATH="$(abspath $(SAN_VENV))/bin:$$PATH" cmake -S . -B build/sanitize-native -G Ninja -DVLX_BUILD_TESTS=ON \
	  -DVLX_BUILD_TWIN=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" >/dev/null
	PATH="$(abspath $(SAN_VENV))/bin:$$PATH" cmake --build build/sanitize-native -j $(JOBS)
	$(SAN_ENV) PATH="$(abspath $(SAN_VENV))/bin:$$PATH" ctest --test-dir build/sanitize-native --output-on-failure -j $(JOBS)
	$(SAN_VPY) -m pip install -q --no-build-isolation ".[test]" -C build-dir=build/sanitize-{wheel_tag} \
	  -C cmake.build-type=RelWithDebInfo -C cmake.define.CMAKE_CXX_FLAGS="$(SAN_FLAGS)"
	$(SAN_ENV) LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" VLX_API_VIRTUAL_ASSETS_ROOT="$(ASSETS)" \
	  $(SAN_VENV)/bin/pytest -q -p no:cacheprovider tests

clean:
	rm -rf build $(VENV) $(SAN_VENV)
