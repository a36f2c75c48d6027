# The two commands of a fresh machine:
#   make run   installs what is missing, builds and starts the updater
#   make test  installs what is missing, builds and runs every test through ctest
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
JOBS        ?= $(shell nproc)
# Most tests wait on a peer, a time-out or a display rather than compute: twice as many at once as
# there are cores keeps the cores busy.
TEST_JOBS   ?= $(shell echo $$(( 2 * $(JOBS) )))
# make test runs the tests of up to two binaries at a time beside the compiler: each of them this many.
RUN_TEST_JOBS ?= $(JOBS)
CMAKE_FLAGS ?=
# The sanitizer tree: no window, no benchmarks; its reports need no more debug information than
# line tables.
ASAN_FLAGS  = -DKORVEX_SANITIZE=ON -DKORVEX_WITH_GUI=OFF -DKORVEX_BENCH=OFF -DKORVEX_LINE_TABLES_ONLY=ON
# clang compiles the instrumented code in two thirds of GCC's time (the compiler is chosen when a tree
# is first configured).
ASAN_CONFIGURE = CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja $(CMAKE_FLAGS) $(ASAN_FLAGS)
# CI builds what it runs (no benchmarks: make bench; no demonstration program: make demo), with
# line tables as its only debug information (backtraces and sanitizer reports keep file and line),
# each target's sources compiled in batches (its trees are always new).
ifdef CI
CMAKE_FLAGS += -DKORVEX_WERROR=ON -DKORVEX_BENCH=OFF -DKORVEX_DEMO=OFF -DKORVEX_LINE_TABLES_ONLY=ON -DKORVEX_UNITY_BUILD=ON
endif

.PHONY: all deps configure build run test test-plain test-asan fuzz bench demo package test-package clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/korvex-updater

# Every test, each in the tree where it means most: the tests that need no window run once, built
# with AddressSanitizer and UBSan by clang (build-asan; the plain tree is GCC's, so both compilers'
# warnings hold); the window tests and the memory figures run in the plain tree, which builds only
# them beside the programs. The plain tree is built first and its tests start; the sanitizer tree is
# then built one test binary at a time, each binary's tests starting as soon as it is linked
# (scripts/run-tests.sh).
test: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DKORVEX_HEADLESS_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)
	$(ASAN_CONFIGURE)
	bash scripts/run-tests.sh $(ASAN_BUILD) $(BUILD) $(JOBS) $(RUN_TEST_JOBS)

# Every test in the plain tree (no sanitizers): quicker to build on its own while working.
test-plain: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DKORVEX_HEADLESS_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The tests that need no window, under AddressSanitizer and UBSan only.
test-asan: deps
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 -LE 'gui|plain'

# libFuzzer targets for every parser of outside data; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKORVEX_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The updater on simulated hardware against a demo catalogue on loopback, in a network of its own.
demo: build
	cmake --build $(BUILD) -j $(JOBS) --target korvex-updater-sim
	bash scripts/run-demo.sh $(BUILD)

# The Debian package of the programs (build/package/*.deb). Packagers name their download host:
#   make package CMAKE_FLAGS=-DKORVEX_CONFIG_URL=https://<download host>/downloads/updater.json
package: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target korvex_package_files
	rm -f $(BUILD)/package/*.deb
	cd $(BUILD) && cpack -G DEB

# The package's files and validators, then (as root) installing it and starting the installed updater.
test-package: package
	bash scripts/check-package.sh contents $(BUILD)/package/*.deb
	bash scripts/check-package.sh install $(BUILD)/package/*.deb

bench: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DKORVEX_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
