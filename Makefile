# Entry points: `make test` sets up everything on a fresh machine and runs every test but the
# heavy ones; `make check` runs those too. The set-up steps are idempotent and quick once done.
SHELL := /bin/bash
.DEFAULT_GOAL := test

PYTHON ?= python3
VENV := .venv
BUILD := build
CXX_COMPILER ?= clang++
DEBIAN_PACKAGES := clang libeigen3-dev libgtest-dev libbenchmark-dev libgeographiclib-dev libhwy-dev \
                   libclang-rt-14-dev g++ binutils
VENV_STAMP := $(VENV)/.requirements-installed
# The optimized builds with debug information carry line tables only: enough for stacks, sanitizer
# reports and profiles, where full debug information more than doubles the compile time of the
# engine's bodies for every instruction set.
DEBUG_LINES := -O2 -gline-tables-only -DNDEBUG
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
# pytest-xdist workers: one per core this process may use (`nproc` counts the cores taskset
# leaves; pytest-xdist's own "auto" asks psutil, which counts the whole machine's).
PYTEST_WORKERS ?= $(shell nproc)

.PHONY: test check system-packages venv build ctest ctest-heavy python-install pytest \
        pytest-heavy pytest-blas format lint clean

system-packages:
	@tools/ensure-debian-packages $(DEBIAN_PACKAGES)

$(VENV_STAMP): requirements-dev.txt
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)' || \
	  { echo "error: $(PYTHON) is not Python 3.11; run make PYTHON=/path/to/python3.11" >&2; exit 1; }
	@[ -x $(VENV)/bin/python ] || $(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	@touch $@

venv: $(VENV_STAMP)

# Installs into .venv only, never a user's site-packages, without build isolation (the pinned
# build tools of .venv) and without dependencies (requirements-dev.txt has them).
PIP_INSTALL_LOCAL := $(VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
                     --no-deps --no-build-isolation

# One CMake tree, build/, holds this project's whole build: the engine library, the C++ tests and
# the extension modules, each compiled once. scikit-build-core configures and builds it (Ninja
# rebuilds only what changed) and installs the modules into .venv; `pip install .` outside the
# Makefile builds a Release wheel in a folder of its own instead.
build: system-packages venv
	$(PIP_INSTALL_LOCAL) --config-settings=build-dir=$(abspath $(BUILD)) \
	  --config-settings=cmake.build-type=RelWithDebInfo \
	  "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=$(DEBUG_LINES)" \
	  --config-settings=cmake.define.PELORIN_BUILD_TESTS=ON .

# Every C++ test but those labelled heavy; ctest-heavy runs those.
ctest: build
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $$(nproc) -LE heavy

ctest-heavy: build
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $$(nproc) -L heavy

# The stand-in host (host/python), built in a folder of its own, and this project (build/).
python-install: build
	$(PIP_INSTALL_LOCAL) --config-settings=build-dir=$(abspath $(BUILD))/host-python ./host/python

# The Python tests in parallel, all but those marked heavy; pytest-heavy runs those.
pytest: python-install
	$(VENV)/bin/python -m pytest tests/python -m 'not heavy' -n $(PYTEST_WORKERS) --dist loadgroup

pytest-heavy: python-install
	$(VENV)/bin/python -m pytest tests/python -m heavy -n $(PYTEST_WORKERS) --dist loadgroup

test: ctest pytest

# The Python suite once more under each other set of NumPy's BLAS kernels that this CPU runs
# (tools/openblas-kernels): a test that compares the bits of NumPy's products fails on any machine.
pytest-blas: python-install
	@for coretype in $$($(VENV)/bin/python tools/openblas-kernels); do \
	  echo "== the Python suite with OPENBLAS_CORETYPE=$$coretype"; \
	  OPENBLAS_CORETYPE=$$coretype $(VENV)/bin/python -m pytest tests/python -m 'not heavy' -q \
	    -p no:cacheprovider -n $(PYTEST_WORKERS) --dist loadgroup || exit 1; \
	done

check: test ctest-heavy pytest-heavy pytest-blas

# The demo of examples/, after the set-up of the tests: MODEL=path.gfc runs it on a model file,
# MODEL=JGM3 or MODEL=EGM2008_120 on a shipped model, DEMO_ARGS passes more options
# (examples/demo.py --help).
.PHONY: demo bench-loader
demo: python-install
	$(VENV)/bin/python examples/demo.py $(MODEL) $(DEMO_ARGS)

# load_icgem on a degree-2190 file (written once to build/bench/) against a plain Python loop.
bench-loader: python-install
	$(VENV)/bin/python bench/gfc_loader.py $(BENCH_LOADER_ARGS)

# The concurrency tests again, built with ThreadSanitizer in a build directory of their own; any
# report fails the run.
TSAN_BUILD := build-tsan
.PHONY: tsan
tsan: system-packages venv
	@[ -f $(TSAN_BUILD)/build.ninja ] || $(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(DEBUG_LINES)" \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	$(CMAKE) --build $(TSAN_BUILD) --target host_concurrency_test load_test
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" PELORIN_LOAD_EVALUATIONS=250000 \
	  $(CTEST) --test-dir $(TSAN_BUILD) --output-on-failure -R '^(Concurrency|Load)\.'

# The engine cross-compiled for aarch64 with clang and run under qemu-user: its bits checked against
# the literal reading there and compared with this machine's (tools/check-aarch64).
AARCH64_PACKAGES := clang libeigen3-dev libhwy-dev g++-aarch64-linux-gnu libc6-dev-arm64-cross \
                    qemu-user
.PHONY: check-aarch64
check-aarch64:
	@tools/ensure-debian-packages $(AARCH64_PACKAGES)
	tools/check-aarch64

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

# Instructions per point of the one-point and four-lane expansions under valgrind's callgrind
# (bench/instructions.py): counts, not times, so they hold on a busy machine too.
.PHONY: bench-instructions
bench-instructions: system-packages venv
	@[ -f $(BENCH_BUILD)/build.ninja ] || $(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=Release \
	  -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_BENCHMARKS=ON
	@tools/ensure-debian-packages valgrind
	$(CMAKE) --build $(BENCH_BUILD) --target instruction_counts
	$(PYTHON) bench/instructions.py $(BENCH_BUILD)/bench/instruction_counts

# This field against its peers through Python, one point per call (bench/peers.py): satkit,
# Orekit, brahe and pyshtools, pinned in bench/peers-requirements.txt, in a virtual environment of
# their own together with the stand-in host and this project (each built in its own folder).
# Orekit needs a Java runtime; without one it is reported as not run.
PEERS_VENV := $(BUILD)/peers-venv
PEERS_STAMP := $(PEERS_VENV)/.requirements-installed
PEERS_PIP := $(PEERS_VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
             --no-deps --no-build-isolation
.PHONY: bench-peers
$(PEERS_STAMP): bench/peers-requirements.txt
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)' || \
	  { echo "error: $(PYTHON) is not Python 3.11; run make PYTHON=/path/to/python3.11" >&2; exit 1; }
	@[ -x $(PEERS_VENV)/bin/python ] || $(PYTHON) -m venv $(PEERS_VENV)
	$(PEERS_VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
	  -r bench/peers-requirements.txt
	@touch $@

bench-peers: system-packages $(PEERS_STAMP)
	@tools/ensure-debian-packages openjdk-17-jre-headless || \
	  echo "warning: no Java runtime: Orekit will be reported as not run" >&2
	$(PEERS_PIP) --config-settings=build-dir=$(abspath $(BUILD))/peers-host-python ./host/python
	$(PEERS_PIP) --config-settings=build-dir=$(abspath $(BUILD))/peers-python .
	$(PEERS_VENV)/bin/python bench/peers.py python/pelorin_harmonics/models/EGM2008_120.gfc $(PEERS_ARGS)

# An orbit's state-transition matrix through SciPy, ours against satkit, and the layer around one
# acceleration_and_jacobian call (bench/orbit.py), in the peers' virtual environment; one core,
# the first of those this process may use (taskset narrows it).
.PHONY: bench-orbit
bench-orbit: system-packages $(PEERS_STAMP)
	$(PEERS_PIP) --config-settings=build-dir=$(abspath $(BUILD))/peers-python .
	$(PEERS_VENV)/bin/python bench/orbit.py python/pelorin_harmonics/models/EGM2008_120.gfc $(ORBIT_ARGS)

# Python threads on the stand-in host's many-point methods: the speed-up of 4 threads over 1
# beside the machine's own 4-thread ceiling, measured in the same run.
.PHONY: bench-threads
bench-threads: python-install
	$(VENV)/bin/python bench/python_threads.py

format: venv
	$(VENV)/bin/clang-format -i $$(git ls-files '*.hpp' '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)

# One build under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (build-asan)
# serves the C++ tests and the Python suite: scikit-build-core configures and builds it as for
# build/, tests included, and installs the extension modules into a virtual environment of its
# own (build-asan/venv, which sees .venv's packages through a .pth file and shadows the two
# uninstrumented installs); the stand-in host is built instrumented in build-asan/host-python.
# The fuzz targets have a build of their own (build-fuzz, below): the coverage instrumentation
# they need in every object doubles the C++ suite's run time under the sanitizers, which costs
# more than compiling the engine once more.
ASAN_BUILD := build-asan
ASAN_VENV := $(ASAN_BUILD)/venv
# UndefinedBehaviorSanitizer's pointer-overflow check is left out: on these Eigen-heavy sources it
# multiplies the compile time by about eight (host_dense_test.cpp: 254 s with it, 30 s without),
# and AddressSanitizer reports every access outside an object anyway.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize=pointer-overflow \
                  -fno-sanitize-recover=all -fno-omit-frame-pointer
# Line tables for the reports' stacks. The engine's own translation units take
# AddressSanitizer's checks as calls into its runtime rather than inline code: the same checks,
# at about the same run time there, where inline checks in its large unrolled functions take the
# compiler minutes per translation unit.
ASAN_CMAKE_SETTINGS := --config-settings=cmake.build-type=RelWithDebInfo \
  "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=$(DEBUG_LINES)" \
  "--config-settings=cmake.define.PELORIN_ENGINE_COMPILE_OPTIONS=-mllvm;-asan-instrumentation-with-call-threshold=0" \
  "--config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_FLAGS)" \
  "--config-settings=cmake.define.CMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)"
ASAN_RUNTIME = $(shell $(CXX_COMPILER) -print-file-name=libclang_rt.asan-x86_64.so)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:allocator_may_return_null=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# For the interpreter. A process that runs tests checks itself for leaks as it exits, before the
# interpreter is finalized, while every module and every object still in use is alive: only what
# was leaked is reported, so no suppression is needed, and allocation stacks are unwound the fast
# way (they end at the interpreter's first frame: it has no frame pointers). A report is recorded
# in $(ASAN_BUILD)/leaks-found, which fails the run (tests/python/conftest.py). The child
# interpreters that tests start get the PELORIN_CHILD_* options: the sanitizer's own check at
# exit, every allocation unwound in full so that the suppressions of what the interpreter leaves
# behind at exit match only the functions they name.
ASAN_PYTHON_OPTIONS := detect_leaks=1:detect_stack_use_after_return=1:allocator_may_return_null=1
ASAN_PYTHON_ENV = LD_PRELOAD=$(ASAN_RUNTIME) PYTHONMALLOC=malloc \
  ASAN_OPTIONS=$(ASAN_PYTHON_OPTIONS) LSAN_OPTIONS=leak_check_at_exit=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PELORIN_LEAK_MARKER=$(abspath $(ASAN_BUILD))/leaks-found \
  PELORIN_CHILD_ASAN_OPTIONS=$(ASAN_PYTHON_OPTIONS):fast_unwind_on_malloc=0 \
  PELORIN_CHILD_LSAN_OPTIONS=suppressions=$(abspath tools/lsan-python.supp):print_suppressions=0
# Whole runs of the demo script take minutes under the sanitizer, and matplotlib leaves Python
# floats behind at exit (it does so without this project's modules too); the demo's pieces run.
ASAN_PYTEST_DESELECT := test_demo.py::test_demo_with_its_point_masses \
                        test_demo.py::test_demo_with_a_model_file \
                        test_demo.py::test_demo_with_a_degree_2_model
ASAN_PIP := $(ASAN_VENV)/bin/python -m pip install --quiet --disable-pip-version-check --no-deps \
            --no-build-isolation --upgrade
.PHONY: asan asan-build asan-ctest asan-pytest
asan: asan-ctest asan-pytest

asan-build: system-packages venv
	@[ -x $(ASAN_VENV)/bin/python ] || $(VENV)/bin/python -m venv --without-pip $(ASAN_VENV)
	@$(ASAN_VENV)/bin/python -c 'import site; print(site.getsitepackages()[0])' | \
	  xargs -I{} sh -c 'echo $(abspath $(VENV))/lib/python3.11/site-packages > {}/dot-venv.pth'
	@ln -sf $(abspath $(VENV))/bin/cmake $(abspath $(VENV))/bin/ninja $(ASAN_VENV)/bin/
	$(ASAN_PIP) $(ASAN_CMAKE_SETTINGS) \
	  "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  --config-settings=build-dir=$(abspath $(ASAN_BUILD))/host-python ./host/python
	$(ASAN_PIP) $(ASAN_CMAKE_SETTINGS) \
	  "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  --config-settings=cmake.define.PELORIN_BUILD_TESTS=ON \
	  --config-settings=cmake.define.PELORIN_BUILD_UNSANITIZED_TESTS=OFF \
	  --config-settings=build-dir=$(abspath $(ASAN_BUILD)) .

# Every C++ test but the heavy ones. host_memory_test (Ownership.*, Allocation.*) counts
# allocations by replacing malloc, which the sanitizer's runtime owns: it runs uninstrumented only.
asan-ctest: asan-build
	$(ASAN_ENV) $(CTEST) --test-dir $(ASAN_BUILD) --output-on-failure -j $$(nproc) -LE heavy \
	  -E '^(Ownership|Allocation)\.'

# The Python suite but the tests marked slow, in parallel, the runtime preloaded into every
# interpreter, Python's allocations made with malloc so that they are checked too.
asan-pytest: asan-build
	@rm -f $(ASAN_BUILD)/leaks-found
	$(ASAN_PYTHON_ENV) $(ASAN_VENV)/bin/python -m pytest tests/python -m 'not slow' --capture=sys \
	  -p no:cacheprovider -n $(PYTEST_WORKERS) --dist loadgroup \
	  $(foreach t,$(ASAN_PYTEST_DESELECT),--deselect tests/python/$(t))
	@if [ -e $(ASAN_BUILD)/leaks-found ]; then \
	  cat $(ASAN_BUILD)/leaks-found; echo "LeakSanitizer found leaks (reports above)" >&2; exit 1; fi

# libFuzzer targets (fuzz/) under the same sanitizers, in a build of their own (build-fuzz) whose
# every object carries libFuzzer's coverage instrumentation (-fsanitize=fuzzer-no-link; libFuzzer
# itself is linked into the targets only). The targets run side by side, each for FUZZ_SECONDS
# from its committed seed corpus (fuzz/corpus/, read only) and a working corpus under
# build-fuzz/corpus/; a crash, a sanitizer report or a broken property fails the run, prints the
# target's log (build-fuzz/<target>.log) and leaves the input in build-fuzz/artifacts/.
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 30
FUZZERS := field_fuzzer solver_fuzzer
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
.PHONY: fuzz fuzz-build
fuzz-build: system-packages venv
	@[ -f $(FUZZ_BUILD)/build.ninja ] || $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_FUZZERS=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(DEBUG_LINES)" \
	  "-DPELORIN_ENGINE_COMPILE_OPTIONS=-mllvm;-asan-instrumentation-with-call-threshold=0" \
	  "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS) -fsanitize=fuzzer-no-link" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)"
	$(CMAKE) --build $(FUZZ_BUILD) --target $(FUZZERS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@for fuzzer in $(FUZZERS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$fuzzer && \
	  { $(FUZZ_ENV) $(FUZZ_BUILD)/fuzz/$$fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=20 \
	      -rss_limit_mb=4096 -print_final_stats=1 \
	      -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$fuzzer- \
	      $(FUZZ_BUILD)/corpus/$$fuzzer fuzz/corpus/$$fuzzer \
	      > $(FUZZ_BUILD)/$$fuzzer.log 2>&1; echo $$? > $(FUZZ_BUILD)/$$fuzzer.status; } & \
	done; wait; status=0; \
	for fuzzer in $(FUZZERS); do \
	  echo "$$fuzzer: $(FUZZ_SECONDS) s"; \
	  if [ "$$(cat $(FUZZ_BUILD)/$$fuzzer.status)" != 0 ]; then \
	    cat $(FUZZ_BUILD)/$$fuzzer.log; status=1; \
	  else \
	    grep -E 'INITED|DONE|^Done|^stat::' $(FUZZ_BUILD)/$$fuzzer.log; \
	  fi; \
	done; exit $$status
