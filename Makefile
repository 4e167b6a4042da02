# Developer entry points. `make run` builds and starts karvel-bridge (in a
# device sandbox where the device's runtime is missing; ARGS go to the
# bridge, e.g. ARGS=-v); `make test` builds everything and runs the whole
# test suite.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: deps test-deps configure build run test clean

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target karvel-bridge karvel-fake-extension
	scripts/run-bridge.sh $(BUILD) $(ARGS)

test: test-deps configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD)

# Cross build for the device (aarch64) and its tests under user-mode emulation.
CROSS_BUILD ?= build-aarch64

.PHONY: cross-deps cross test-cross
cross-deps:
	scripts/install-deps.sh --cross

cross: cross-deps
	cmake -S . -B $(CROSS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DKARVEL_TESTS=OFF
	cmake --build $(CROSS_BUILD) -j $(JOBS) --target karvel-bridge karvel-healthcheck

# The emulated test build is optimised as the default build, with line tables
# only: the full debug information took a quarter of its compile time.
test-cross: cross-deps test-deps
	cmake -S . -B $(CROSS_BUILD)-test -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
	cmake --build $(CROSS_BUILD)-test -j $(JOBS)
	cd $(CROSS_BUILD)-test && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -LE native-only
