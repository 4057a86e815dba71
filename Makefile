# Entry points: `make demo`, `make test` and `make check`. Each installs what
# is missing (Debian packages, the .venv on CPython 3.12), builds and runs.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := demo

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= 2
# CI builds with warnings as errors.
WERROR ?= $(if $(CI),ON,OFF)
VENV := .venv
VENV_STAMP := $(VENV)/.installed

.PHONY: demo test bench deps venv build cpp-test py-install py-test clean
.PHONY: check check-cpp-asan check-valgrind check-fuzz fuzz

deps:
	@tools/install_system_deps.sh

$(VENV_STAMP): requirements-dev.txt tools/find_python312.sh
	@py=$$(tools/find_python312.sh); \
	if [ ! -x $(VENV)/bin/python ] || ! $(VENV)/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then \
	    rm -rf $(VENV); "$$py" -m venv $(VENV); \
	fi
	@$(VENV)/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

venv: deps $(VENV_STAMP)

build: deps venv
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCORVANE_WERROR=$(WERROR) \
	    -DPython_EXECUTABLE=$(abspath $(VENV))/bin/python >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

cpp-test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

# Builds the wheel with scikit-build-core (incrementally, in build/python-*)
# and installs it into .venv.
py-install: deps venv
	@$(VENV)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
	    --config-settings=cmake.define.CORVANE_WERROR=$(WERROR) .
	@$(VENV)/bin/python -c "import _corvane_cache_impl"

py-test: py-install
	@cd tests/python && ../../$(VENV)/bin/python -m pytest -q -p no:cacheprovider --rootdir=../.. -c ../../pyproject.toml

# Python first, so that CTest's summary closes the output.
test: py-test cpp-test

demo: build py-install
	@$(VENV)/bin/python tools/demo.py

# Engine speed against a textbook LRU (Google Benchmark); see README.
bench: build
	@$(BUILD_DIR)/engine_bench --benchmark_min_time=1 --benchmark_repetitions=3 \
	    --benchmark_report_aggregates_only=true

# Reliability checks, run by CI after `make test`; each part builds in a
# directory of its own and prints a === header line.
ASAN_BUILD_DIR ?= build-asan
VALGRIND_BUILD_DIR ?= build-valgrind
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
CHECK_CMAKE_FLAGS := -DCORVANE_WERROR=$(WERROR) -DCORVANE_BUILD_PYTHON=OFF -DCORVANE_BUILD_BENCH=OFF
# Any report fails the test that made it: UBSan is built without recovery and
# halts, ASan halts on its first error, LeakSanitizer checks every test
# process at exit. Death tests are unaffected: ASan leaves abort() alone and a
# process that aborts is not leak-checked, so their children print only the
# contract report their patterns expect.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The Python side plugs in here: check-py-asan (the extension built with
# ASan) and check-py-memory (memory checks and bad input from Python).
check: check-cpp-asan check-valgrind check-fuzz check-py-asan check-py-memory

check-cpp-asan: deps
	@echo "=== check-cpp-asan: C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer ($(ASAN_BUILD_DIR))"
	@cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON \
	    $(CHECK_CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD_DIR) -j $(JOBS) --output-on-failure

# The shipped optimisation (Release) plus debug info for readable reports.
check-valgrind: deps
	@echo "=== check-valgrind: valgrind memcheck over the C++ test binaries ($(VALGRIND_BUILD_DIR), death tests excluded)"
	@cmake -S . -B $(VALGRIND_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
	    $(CHECK_CMAKE_FLAGS) >/dev/null
	@cmake --build $(VALGRIND_BUILD_DIR) -j $(JOBS)
	@tools/check_valgrind.sh $(VALGRIND_BUILD_DIR) $(JOBS)

# The two targets run side by side, FUZZ_SECONDS each, from a temporary copy
# of fuzz/corpus/.
check-fuzz: deps
	@echo "=== check-fuzz: libFuzzer (ASan + UBSan) controller_fuzz and engine_fuzz, $(FUZZ_SECONDS) s each ($(FUZZ_BUILD_DIR))"
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF $(CHECK_CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@tools/check_fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

fuzz: check-fuzz

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(VALGRIND_BUILD_DIR) $(FUZZ_BUILD_DIR)
