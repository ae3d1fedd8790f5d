# Build, test, demo and benchmark entry points. Every target uses Debian's interpreter on
# purpose: the python3 first on PATH may be another install without apt's packages.
PYTHON := /usr/bin/python3
VENV := .venv
VPY := $(CURDIR)/$(VENV)/bin/python
BUILD := build

PACKAGES := g++ pkg-config meson ninja-build python3-dev python3-venv python3-pip \
            python3-mesonpy python3-numpy python3-pytest python3-pil python3-hypothesis \
            libgtest-dev robin-map-dev libboost-graph-dev
BENCH_PACKAGES := python3-scipy

NATIVE_OPTS := -Dnative_tests=true -Dpython_module=false
# Sanitizer builds: -O1 with line tables compiles three times faster than -O2 -g.
SAN_BUILD := -Doptimization=1 -Ddebug=false
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps native asan tsan test native-test asan-test tsan-test install python-test demo bench clean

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
	ninja -C $(BUILD)/tsan tests/native/parallel_tests

native-test: native
	meson test -C $(BUILD)/native --print-errorlogs

asan-test: asan
	$(SAN_ENV) meson test -C $(BUILD)/asan --print-errorlogs --timeout-multiplier 3

# The parallel solver's tests under ThreadSanitizer.
tsan-test: tsan
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)/tsan/tests/native/parallel_tests

# ---- the Python package, installed into a virtual environment that sees apt's packages ----

$(VPY):
	$(PYTHON) -m venv --system-site-packages $(VENV)

install: deps $(VPY)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --no-index \
	  --disable-pip-version-check --config-settings=builddir=$(BUILD)/py .

python-test: install
	cd tests/python && $(VPY) -m pytest -q

test: native-test asan-test tsan-test python-test

demo: install
	$(VPY) examples/demo.py
	$(VPY) examples/segmentation_3d.py

# Benchmarks print their figures beside their references; not part of the tests.
bench: native install
	@tools/ensure-packages $(BENCH_PACKAGES)
	$(BUILD)/native/benchmarks/bench_serial
	$(BUILD)/native/benchmarks/bench_parallel
	$(VPY) benchmarks/bench_python.py

clean:
	rm -rf $(BUILD) $(VENV)
