# Build, test, demo and benchmark entry points. Every target uses Debian's interpreter on
# purpose: the python3 first on PATH may be another install without apt's packages.
PYTHON := /usr/bin/python3
VENV := .venv
VPY := $(CURDIR)/$(VENV)/bin/python
BUILD := build

PACKAGES := g++ pkg-config meson ninja-build python3-dev python3-venv python3-pip \
            python3-mesonpy python3-numpy python3-pytest python3-pil python3-hypothesis \
            libgtest-dev robin-map-dev libboost-graph-dev
BENCH_PACKAGES := python3-scipy python3-skimage libmaxflow-dev
# The photograph of the serial benchmark: scikit-image's camera sample as a binary PGM.
BENCH_IMAGE := $(BUILD)/bench/camera.pgm

NATIVE_OPTS := -Dnative_tests=true -Dpython_module=false
# Sanitizer builds: -O1 with line tables compiles three times faster than -O2 -g; assertions on.
SAN_BUILD := -Doptimization=1 -Ddebug=false -Db_ndebug=false
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps native asan tsan test native-test asan-test tsan-test install python-test \
        asan-python-install tsan-python-install asan-python-test tsan-python-test pyenv-build \
        pyenv-test demo bench clean

all: native install

deps:
	@tools/ensure-packages $(PACKAGES)

# ---- native builds: release (tests and benchmarks), AddressSanitizer + UBSan ----

$(BUILD)/native/build.ninja:
	meson setup $(BUILD)/native $(NATIVE_OPTS)

$(BUILD)/tsan/build.ninja:
	meson setup $(BUILD)/tsan $(NATIVE_OPTS) $(SAN_BUILD) -Db_sanitize=thread -Dcpp_args=-g1

$(BUILD)/asan/build.ninja:
	meson setup $(BUILD)/asan $(NATIVE_OPTS) $(SAN_BUILD) -Db_sanitize=address,undefined \
	  "-Dcpp_args=['-g1','-fno-sanitize-recover=all']"

native: deps $(BUILD)/native/build.ninja
	ninja -C $(BUILD)/native

asan: deps $(BUILD)/asan/build.ninja
	ninja -C $(BUILD)/asan

tsan: deps $(BUILD)/tsan/build.ninja
	ninja -C $(BUILD)/tsan tests/native/parallel_tests tests/native/alloc_failure_tests

native-test: $(if $(BUILT),,native)
	meson test -C $(BUILD)/native --print-errorlogs

asan-test: $(if $(BUILT),,asan)
	$(SAN_ENV) meson test -C $(BUILD)/asan --print-errorlogs --timeout-multiplier 3

# The parallel solver's tests and the allocation-failure tests (which fail allocations on
# worker threads and join them) under ThreadSanitizer.
tsan-test: $(if $(BUILT),,tsan)
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)/tsan/tests/native/parallel_tests
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)/tsan/tests/native/alloc_failure_tests

# ---- the Python package, installed into a virtual environment that sees apt's packages ----

$(VPY):
	$(PYTHON) -m venv --system-site-packages $(VENV)

# pip_install(venv, build dir, extra pip arguments): builds the package through meson-python
# into the build directory and installs it into the virtual environment. meson-python makes the
# build directory but not its parent. It keeps its native file (.mesonpy-native-file.ini, naming
# the interpreter) in the source tree and asks meson to reconfigure whenever that file already
# names this interpreter, also for a build directory that was never configured; such a directory
# therefore starts without the file.
define pip_install
	@mkdir -p $(dir $(2))
	@test -f $(2)/build.ninja || rm -f .mesonpy-native-file.ini
	$(CURDIR)/$(1)/bin/python -m pip install --quiet --no-build-isolation --no-deps --no-index \
	  --disable-pip-version-check --config-settings=builddir=$(2) $(3) .
endef

install: deps $(VPY)
	$(call pip_install,$(VENV),$(BUILD)/py)

python-test: $(if $(BUILT),,install)
	cd tests/python && $(VPY) -m pytest -q

# ---- the Python tests against sanitized builds of the extension module ----
#
# Each sanitized module has a virtual environment and a build directory of its own. Its options
# are in a meson machine file (tools/sanitizers/*.ini), the one setup argument that reaches meson
# here: pip 23.0 keeps the last --config-settings value of a key. Meson reads a machine file
# only when it configures, so a changed one starts a fresh build directory.
ASAN_VENV := .venv-asan
TSAN_VENV := .venv-tsan
# The interpreter does not link the C++ runtime: it is preloaded after the sanitizer runtime, so
# that the sanitizer's interceptor of __cxa_throw finds the real one when it starts.
SAN_PRELOAD = $(shell $(CXX) -print-file-name=$(1)) $(shell $(CXX) -print-file-name=libstdc++.so)
# PYTHONMALLOC=malloc shows every object allocation to the sanitizer. The leak check suppresses
# nothing: the one allocation that the interpreter loses (a module state, on re-import) is
# ignored by the test that re-imports, and NumPy's import runs with leak detection off
# (conftest.py). A failing malloc returns null (NumPy raises MemoryError) instead of ending the
# process; C++ new still ends it, so no test makes a reservation under a sanitizer that only the
# lack of memory can refuse.
ASAN_PYTHON_ENV = LD_PRELOAD="$(call SAN_PRELOAD,libasan.so)" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_PYTHON_ENV = LD_PRELOAD="$(call SAN_PRELOAD,libtsan.so)" TSAN_OPTIONS=halt_on_error=1
# pytest's default capture of file descriptor 2 would hide a report that ends the process.
SAN_PYTEST := -q -p no:cacheprovider --capture=sys

$(CURDIR)/%/bin/python:
	$(PYTHON) -m venv --system-site-packages $*

asan-python-install: deps $(CURDIR)/$(ASAN_VENV)/bin/python
	@if [ tools/sanitizers/asan.ini -nt $(BUILD)/py-asan/build.ninja ]; then rm -rf $(BUILD)/py-asan; fi
	$(call pip_install,$(ASAN_VENV),$(BUILD)/py-asan,\
	  --config-settings=setup-args=--native-file=$(CURDIR)/tools/sanitizers/asan.ini)

tsan-python-install: deps $(CURDIR)/$(TSAN_VENV)/bin/python
	@if [ tools/sanitizers/tsan.ini -nt $(BUILD)/py-tsan/build.ninja ]; then rm -rf $(BUILD)/py-tsan; fi
	$(call pip_install,$(TSAN_VENV),$(BUILD)/py-tsan,\
	  --config-settings=setup-args=--native-file=$(CURDIR)/tools/sanitizers/tsan.ini)

# Every Python test under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-python-test: $(if $(BUILT),,asan-python-install)
	cd tests/python && $(ASAN_PYTHON_ENV) $(CURDIR)/$(ASAN_VENV)/bin/python -m pytest $(SAN_PYTEST)

# The parallel types' tests and their stateful fuzz under ThreadSanitizer.
tsan-python-test: $(if $(BUILT),,tsan-python-install)
	cd tests/python && $(TSAN_PYTHON_ENV) TAVIK_FUZZ_FAMILY=ParallelQpbo \
	  $(CURDIR)/$(TSAN_VENV)/bin/python -m pytest $(SAN_PYTEST) test_parallel.py test_fuzz.py

# ---- the module under other CPython installs: pyenv's oldest and newest 3.8 or later ----
#
# Built by meson against each interpreter's headers into build/pyenv-<version> and imported from
# there with warnings as errors (tools/pyenv-pythons); these interpreters need no NumPy and no
# meson-python. Without pyenv's interpreters both targets say so and succeed.
pyenv-build: deps
	@tools/pyenv-pythons build

pyenv-test: $(if $(BUILT),,pyenv-build)
	@tools/pyenv-pythons test

# `make test` makes one build at a time (each uses every core), then runs the seven suites side
# by side, each printing its output whole when it ends. BUILT=1 runs a suite without its build.
TEST_SUITES := native-test asan-test tsan-test python-test asan-python-test tsan-python-test \
               pyenv-test
test: native asan tsan install asan-python-install tsan-python-install pyenv-build
	@$(MAKE) --no-print-directory -j$(words $(TEST_SUITES)) --output-sync=target BUILT=1 \
	  $(TEST_SUITES)

demo: install
	$(VPY) examples/demo.py
	$(VPY) examples/segmentation_3d.py

# Benchmarks print their figures beside their references; not part of the tests. The native
# build finds libmaxflow when it is installed; here it must.
bench: native install
	@tools/ensure-packages $(BENCH_PACKAGES)
	meson configure $(BUILD)/native -Dbench_maxflow=enabled
	ninja -C $(BUILD)/native benchmarks/bench_serial
	@mkdir -p $(dir $(BENCH_IMAGE))
	$(PYTHON) benchmarks/sample_image.py camera $(BENCH_IMAGE)
	$(BUILD)/native/benchmarks/bench_serial --image $(BENCH_IMAGE)
	$(BUILD)/native/benchmarks/bench_parallel
	$(VPY) benchmarks/bench_python.py --image $(BENCH_IMAGE)

clean:
	rm -rf $(BUILD) $(VENV) $(ASAN_VENV) $(TSAN_VENV) .mesonpy-native-file.ini
