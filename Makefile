# Entry points: `make demo`, `make test` and `make check`. Each installs what
# is missing (Debian packages, the .venv on CPython 3.12, and for `make test`
# a venv per other supported CPython), builds and runs. `make demo` installs
# and builds only what the demo needs.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := demo

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= 2
# CI builds with warnings as errors.
WERROR ?= $(if $(CI),ON,OFF)
VENV := .venv
VENV_CREATED := $(VENV)/.created
BUILD_TOOLS_STAMP := $(VENV)/.installed-build
DEV_TOOLS_STAMP := $(VENV)/.installed-dev
# The package as installed into .venv, one stamp per warning setting; it is
# rebuilt when anything the wheel is made of changes.
PY_INSTALL_STAMP := $(VENV)/.py-installed-werror-$(WERROR)
PY_SOURCES := CMakeLists.txt pyproject.toml README.md LICENSE \
    $(shell find src corvane_cache stubs -type f -not -path '*/__pycache__/*')
PIP := $(VENV)/bin/python -m pip install -q --disable-pip-version-check

.PHONY: demo test bench bench-python sim deps deps-demo venv venv-build build cpp-test py-install py-test
.PHONY: py-test-versions clean
.PHONY: check check-format format check-cpp-asan check-valgrind check-fuzz fuzz check-py-asan check-py-memory
.PHONY: docs wheel test-wheels

deps:
	@tools/install_system_deps.sh all

deps-demo:
	@tools/install_system_deps.sh demo

# A .venv on another Python version is replaced.
$(VENV_CREATED): tools/find_python.sh
	@py=$$(tools/find_python.sh 3.12); \
	if [ ! -x $(VENV)/bin/python ] || ! $(VENV)/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then \
	    rm -rf $(VENV); "$$py" -m venv $(VENV); \
	fi
	@touch $@

$(BUILD_TOOLS_STAMP): requirements-build.txt $(VENV_CREATED)
	@$(PIP) -r requirements-build.txt
	@touch $@

$(DEV_TOOLS_STAMP): requirements-dev.txt requirements-build.txt requirements-docs.txt $(VENV_CREATED)
	@$(PIP) -r requirements-dev.txt
	@touch $@

# The tools that building the extension needs, and nothing else.
venv-build: deps-demo $(BUILD_TOOLS_STAMP)

# Everything the tests, the docs and the wheels need.
venv: deps venv-build $(DEV_TOOLS_STAMP)

build: deps venv
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCORVANE_WERROR=$(WERROR) \
	    -DPython_EXECUTABLE=$(abspath $(VENV))/bin/python >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

cpp-test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

# Builds the wheel with scikit-build-core (incrementally, in build/python-*;
# only the extension, not the tests, simulator or benchmarks) and installs it
# into .venv.
py-install: venv-build $(PY_INSTALL_STAMP)

$(PY_INSTALL_STAMP): $(BUILD_TOOLS_STAMP) $(PY_SOURCES)
	@$(PIP) --no-build-isolation --config-settings=cmake.define.CORVANE_WERROR=$(WERROR) \
	    --config-settings=cmake.define.CORVANE_TEST_HOOKS=ON .
	@$(VENV)/bin/python -P -c "import _corvane_cache_impl, corvane_cache._core"
	@rm -f $(VENV)/.py-installed-werror-*
	@touch $@

py-test: venv build py-install
	@cd tests/python && CORVANE_SIM=$(abspath $(BUILD_DIR))/corvane-sim ../../$(VENV)/bin/python -m pytest -q -p no:cacheprovider --rootdir=../.. -c ../../pyproject.toml

# The package on the other CPython versions it supports, each in a venv of
# its own (.venv-3.10, ...) with requirements-test.txt: built there with its
# test hooks, and tested with the suite, whose tests of the 3.12-only
# _corvane_cache_impl and of mypy skip themselves. test_packaging builds the
# 3.12 distributions, test_bench_harness the 3.12 benchmark and test_docs the
# documentation (Sphinx in .venv): left to .venv.
PY_VERSIONS ?= 3.10 3.11 3.13
PY_VERSIONS_IGNORE := --ignore=test_packaging.py --ignore=test_bench_harness.py --ignore=test_docs.py

.venv-%/.installed: requirements-test.txt tools/find_python.sh
	@py=$$(tools/find_python.sh $*); \
	if [ "$$(.venv-$*/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" != "$*" ]; then \
	    rm -rf .venv-$*; "$$py" -m venv .venv-$*; \
	fi
	@.venv-$*/bin/python -m pip install -q --disable-pip-version-check -r requirements-test.txt
	@touch $@

py-test-versions: deps $(foreach v,$(PY_VERSIONS),.venv-$(v)/.installed)
	@# Every version runs even when an earlier one fails; the target fails at the end.
	@failed=""; \
	for v in $(PY_VERSIONS); do \
	    echo "=== the package on CPython $$v (.venv-$$v)"; \
	    if .venv-$$v/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
	        --config-settings=cmake.define.CORVANE_WERROR=$(WERROR) \
	        --config-settings=cmake.define.CORVANE_TEST_HOOKS=ON . \
	    && (cd tests/python && ../../.venv-$$v/bin/python -m pytest -q -p no:cacheprovider --rootdir=../.. \
	        -c ../../pyproject.toml $(PY_VERSIONS_IGNORE)); then :; else failed="$$failed $$v"; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "=== the package failed on CPython:$$failed"; exit 1; fi

# Python first, so that CTest's summary closes the output.
test: py-test py-test-versions test-wheels cpp-test

# The Python tests against an extension built with ASan and UBSan in
# $(PY_ASAN_BUILD_DIR); .venv is used as it is, nothing is installed into it.
PY_ASAN_BUILD_DIR ?= build-py-asan
check-py-asan: venv
	@echo "=== check-py-asan: the Python tests against the extension and core built with ASan + UBSan ($(PY_ASAN_BUILD_DIR))"
	@tools/check_py_asan.sh $(PY_ASAN_BUILD_DIR) $(abspath $(VENV))/bin/python $(JOBS) $(WERROR)

# A million mixed operations and thousands of short-lived caches keep memory
# flat (tracemalloc and RSS); see tools/memory_check.py.
check-py-memory: venv py-install
	@echo "=== check-py-memory: memory stays flat under a million operations from Python"
	@$(VENV)/bin/python tools/memory_check.py

demo: py-install
	@$(VENV)/bin/python tools/demo.py

# The API reference and user guide, warnings as errors, into build/docs/.
DOCS_DIR ?= $(BUILD_DIR)/docs
docs: venv py-install
	@$(VENV)/bin/python -P -m sphinx -W --keep-going -q -b html -d $(DOCS_DIR)/doctrees docs $(DOCS_DIR)/html
	@echo "docs: $(DOCS_DIR)/html/index.html"

# A manylinux wheel per supported CPython (pyenv's 3.10 to 3.13), each built
# from the sdist, into dist/ beside the sdist; see tools/build_wheels.py.
WHEEL_VERSIONS ?= 3.10 3.11 3.12 3.13
wheel: venv
	@$(VENV)/bin/python tools/build_wheels.py --out dist --work $(BUILD_DIR)/wheels \
	    $(addprefix --python ,$(WHEEL_VERSIONS))

# The wheel tests: each version's wheel built, repaired, installed into a
# fresh venv and used (several minutes).
test-wheels: venv
	@cd tests/python && ../../$(VENV)/bin/python -m pytest -q -p no:cacheprovider --rootdir=../.. \
	    -c ../../pyproject.toml -m wheels

# Engine speed against a textbook LRU (Google Benchmark); see docs/performance.md.
bench: build
	@$(BUILD_DIR)/engine_bench --benchmark_min_time=1 --benchmark_repetitions=3 \
	    --benchmark_report_aggregates_only=true

# The Python package against the Python caches people use, speed and hit
# quality (a few minutes); installs the `bench` extra of pyproject.toml and
# writes docs/benchmarks.md and docs/benchmarks/ops.png.
bench-python: venv py-install
	@$(VENV)/bin/python bench/python_ops.py --install-extra \
	    --report docs/benchmarks.md --chart docs/benchmarks/ops.png

# The simulator study: every trace in TRACE_DIR and the synthetic workloads,
# with unit and Pareto costs, at five sizes; then the 1M-request speed run;
# then docs/results.md and its plots. See docs/development.md.
TRACE_DIR ?= ../shared/data/traces
SIM_OUT ?= $(BUILD_DIR)/sim
SIM_SIZES ?= 1%,2%,5%,10%,25%
SIM_REQUESTS ?= 1000000
# Traces longer than this skip the offline miss-cost bound (0: only the
# solver's own work limit skips it).
SIM_BOUND_MAX ?= 0
SIM_WORKLOADS ?= zipf:s=0.6 zipf:s=0.8 zipf:s=1.0 zipf:s=1.2 loop scan shift
SIM_STAMP := $(VENV)/.sim-installed
SIM_ARGS = --trace-dir $(TRACE_DIR) $(addprefix --workload ,$(SIM_WORKLOADS)) --requests $(SIM_REQUESTS) \
	--costs unit,pareto --sizes $(SIM_SIZES) --bound-max-requests $(SIM_BOUND_MAX)

$(SIM_STAMP): requirements-sim.txt $(DEV_TOOLS_STAMP)
	@$(VENV)/bin/python -m pip install -q --disable-pip-version-check -r requirements-sim.txt
	@touch $@

sim: build $(SIM_STAMP)
	@mkdir -p $(SIM_OUT)
	@start=$$(date +%s); \
	$(BUILD_DIR)/corvane-sim $(SIM_ARGS) --quiet --json $(SIM_OUT)/study.json --csv $(SIM_OUT)/study.csv; \
	elapsed=$$(( $$(date +%s) - start )); \
	echo "study: $$elapsed s"; \
	$(BUILD_DIR)/corvane-sim --workload zipf:s=0.8 --requests 1000000 --sizes $(SIM_SIZES) --policies online \
	    --no-bound --timing --quiet --json $(SIM_OUT)/speed.json; \
	$(VENV)/bin/python tools/sim_report.py --study $(SIM_OUT)/study.json --speed $(SIM_OUT)/speed.json \
	    --out docs --study-seconds $$elapsed --command "corvane-sim $(SIM_ARGS)"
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

# check-py-asan runs the Python tests against the extension built with ASan;
# check-py-memory checks that memory stays flat under load from Python.
check: check-format check-cpp-asan check-valgrind check-fuzz check-py-asan check-py-memory

# The sources held to .clang-format and to the ruff settings in
# pyproject.toml; the engine's other folders and the simulator join once they
# are formatted too.
CHECK_FORMAT_CXX = $(wildcard src/*/*.h src/*/*.cpp sim/*.h sim/*.cpp sim/policies/*.h sim/policies/*.cpp \
    tests/cpp/*.h tests/cpp/*.cpp tests/sim/*.cpp fuzz/*.h fuzz/*.cpp bench/*.cpp)
CHECK_FORMAT_PY = corvane_cache tests/python bench fuzz/make_corpus.py tools

check-format: deps venv
	@echo "=== check-format: clang-format and ruff (CHECK_FORMAT_CXX, CHECK_FORMAT_PY)"
	@clang-format --dry-run -Werror $(CHECK_FORMAT_CXX)
	@$(VENV)/bin/ruff check --no-cache $(CHECK_FORMAT_PY)
	@$(VENV)/bin/ruff format --no-cache --check $(CHECK_FORMAT_PY)

# Applies what check-format checks.
format: deps venv
	@clang-format -i $(CHECK_FORMAT_CXX)
	@$(VENV)/bin/ruff check --no-cache --fix $(CHECK_FORMAT_PY)
	@$(VENV)/bin/ruff format --no-cache $(CHECK_FORMAT_PY)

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
	    -DCORVANE_BUILD_SIM=OFF $(CHECK_CMAKE_FLAGS) >/dev/null
	@cmake --build $(VALGRIND_BUILD_DIR) -j $(JOBS)
	@tools/check_valgrind.sh $(VALGRIND_BUILD_DIR) $(JOBS)

# The two targets run side by side, FUZZ_SECONDS each, from a temporary copy
# of fuzz/corpus/.
check-fuzz: deps
	@echo "=== check-fuzz: libFuzzer (ASan + UBSan) controller_fuzz and engine_fuzz, $(FUZZ_SECONDS) s each ($(FUZZ_BUILD_DIR))"
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_SIM=OFF $(CHECK_CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@tools/check_fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

fuzz: check-fuzz

clean:
	rm -rf dist $(BUILD_DIR) $(ASAN_BUILD_DIR) $(PY_ASAN_BUILD_DIR) $(VALGRIND_BUILD_DIR) $(FUZZ_BUILD_DIR)
