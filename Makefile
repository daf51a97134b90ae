# Entry points: `make test` sets up everything on a fresh machine and runs every test;
# the set-up steps are idempotent and quick once done.
SHELL := /bin/bash
.DEFAULT_GOAL := test

PYTHON ?= python3
VENV := .venv
BUILD := build
CXX_COMPILER ?= clang++
DEBIAN_PACKAGES := clang libeigen3-dev libgtest-dev libbenchmark-dev libgeographiclib-dev \
                   libclang-rt-14-dev g++ binutils
VENV_STAMP := $(VENV)/.requirements-installed
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest

.PHONY: test system-packages venv build ctest python-install pytest format lint clean

system-packages:
	@tools/ensure-debian-packages $(DEBIAN_PACKAGES)

$(VENV_STAMP): requirements-dev.txt
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)' || \
	  { echo "error: $(PYTHON) is not Python 3.11; run make PYTHON=/path/to/python3.11" >&2; exit 1; }
	@[ -x $(VENV)/bin/python ] || $(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	@touch $@

venv: $(VENV_STAMP)

# Configure once (Ninja re-runs CMake itself when a CMakeLists.txt changes), then build.
build: system-packages venv
	@[ -f $(BUILD)/build.ninja ] || $(CMAKE) -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build $(BUILD)

ctest: build
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $$(nproc)

# The stand-in host (host/python) and this project into .venv only, never a user's site-packages;
# each builds incrementally in its own folder under build/.
PIP_INSTALL_LOCAL := $(VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
                     --no-deps --no-build-isolation

python-install: system-packages venv
	$(PIP_INSTALL_LOCAL) --config-settings=build-dir=$(abspath $(BUILD))/host-python ./host/python
	$(PIP_INSTALL_LOCAL) .

pytest: python-install
	$(VENV)/bin/python -m pytest tests/python

test: ctest pytest

# The demo of examples/, after the set-up of the tests: MODEL=path.gfc runs it on a model file,
# DEMO_ARGS passes more options (examples/demo.py --help).
.PHONY: demo
demo: python-install
	$(VENV)/bin/python examples/demo.py $(MODEL) $(DEMO_ARGS)

# The concurrency tests again, built with ThreadSanitizer in a build directory of their own; any
# report fails the run.
TSAN_BUILD := build-tsan
.PHONY: tsan
tsan: system-packages venv
	@[ -f $(TSAN_BUILD)/build.ninja ] || $(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	$(CMAKE) --build $(TSAN_BUILD) --target host_concurrency_test
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(CTEST) --test-dir $(TSAN_BUILD) --output-on-failure -R '^Concurrency\.'

# Benchmarks, built in Release in a folder of their own: Google Benchmark's JSON goes to
# build/bench.json, and the medians and target ratios are printed from it.
BENCH_BUILD := build-release
BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
              --benchmark_min_time=0.2
.PHONY: bench
bench: system-packages venv
	@[ -f $(BENCH_BUILD)/build.ninja ] || $(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=Release \
	  -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_BENCHMARKS=ON
	$(CMAKE) --build $(BENCH_BUILD) --target bench_field
	@mkdir -p $(BUILD)
	$(BENCH_BUILD)/bench/bench_field $(BENCH_ARGS) \
	  --benchmark_out=$(BUILD)/bench.json --benchmark_out_format=json
	$(VENV)/bin/python bench/report.py $(BUILD)/bench.json

format: venv
	$(VENV)/bin/clang-format -i $$(git ls-files '*.hpp' '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
