# The entry point of the project: `make test` installs what is missing on a Debian 12 machine (the
# packages below; later components add theirs), configures build/ once with Ninja and warnings as errors,
# builds on all cores and runs every test. CI runs it through .ci/run. `make run` does the same
# installing, builds the relay and its seeder only, then runs the relay in the console on the state
# root state/ of the checkout (seeding what it lacks) until Ctrl-C. `make fuzz` runs the fuzz
# targets; `make bench` builds and runs the load drivers of bench/; `make asan` runs the suite under
# the sanitizers.

PACKAGES := g++ cmake ninja-build ccache pkg-config \
  libssl-dev libsqlite3-dev zlib1g-dev libcurl4-openssl-dev libuv1-dev libxerces-c-dev libicu-dev \
  libboost-dev libboost-regex-dev libgtest-dev libgmock-dev libbenchmark-dev

BUILD_DIR := build
JOBS := $(shell nproc 2>/dev/null || echo 2)
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))

# ccache hits across clones in other folders: paths are hashed relative to the checkout.
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test browser-test bench run fuzz-deps fuzz asan clean check-status-page sim

all: build

# Installs the Debian packages of the list that are missing.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  if [ "$$(dpkg-query -W -f='$${Status}' $$p 2>/dev/null)" != "install ok installed" ]; then \
	    missing="$$missing $$p"; \
	  fi; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing \
	    </dev/null; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

$(BUILD_DIR)/build.ninja:
	cmake -S $(ROOT) -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WARNINGS_AS_ERRORS=ON

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The layer order of Relay/ (tools/check-layers) is checked first, so that an include pointing up
# fails at once; ctest runs it again with the checker's own cases.
test: build
	python3 $(ROOT)/tools/check-layers
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# `make browser-test`: the diagnostics page in headless Chromium. Installs Debian's chromium when
# it is missing (a failed install is not an error: the test then says it was skipped) and runs the
# browser test alone; `make test` runs it too once chromium is there.
browser-test: build
	-$(call install_missing,chromium)
	$(BUILD_DIR)/tests/integration/relay_diagnostics_browser_tests

# `make sim SEEDS=N`: the simulation of the two forwarding roads (Relay/ReportUpload/Forwarding/
# tests/RoadSimulation.h) over seeds 1 to N, JOBS processes at a time; prints each seed that broke
# an invariant, with the first broken, and fails when any did. `make test` runs a fixed set of
# seeds and the named scenarios. Not part of `make test`.
SEEDS := 1000
sim: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target road_simulation
	$(BUILD_DIR)/Relay/ReportUpload/Forwarding/road_simulation --seeds $(SEEDS) --jobs $(JOBS)

# Load drivers (bench/): built apart from the tests and run one after the other, each printing its
# rates and each stopped after five minutes at most (a driver repeats a missed floor within that).
# Not part of `make test`.
BENCH_SECONDS := 300
bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target relay_bench
	@command -v nginx >/dev/null 2>&1 || \
	  (apt-get install -y nginx-light >/dev/null 2>&1 || sudo apt-get install -y nginx-light)
	@command -v wrk >/dev/null 2>&1 || \
	  (apt-get install -y wrk >/dev/null 2>&1 || sudo apt-get install -y wrk)
	@command -v strace >/dev/null 2>&1 || \
	  (apt-get install -y strace >/dev/null 2>&1 || sudo apt-get install -y strace)
	@status=0; \
	for driver in $(BUILD_DIR)/bench/*Bench; do \
	  [ -x "$$driver" ] || continue; \
	  echo "== $$(basename $$driver)"; \
	  timeout $(BENCH_SECONDS) "$$driver" || status=1; \
	done; \
	exit $$status

# `make fuzz` (not part of `make test`): builds the libFuzzer targets of fuzz/ with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs each for FUZZ_SECONDS
# seconds, FUZZ_JOBS at a time, from its seeds in fuzz/corpus/ (fuzz/README.md).
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS := 60
FUZZ_JOBS := $(JOBS)

$(FUZZ_BUILD_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S $(ROOT) -B $(FUZZ_BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_FUZZ=ON

fuzz-deps:
	$(call install_missing,$(FUZZ_PACKAGES))

fuzz: deps fuzz-deps $(FUZZ_BUILD_DIR)/build.ninja
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target relay_fuzz_targets
	$(ROOT)/fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# `make asan` (not part of `make test`): builds the whole suite with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer in build-asan/ and runs it once (without the shuffled passes). The
# crash-report tests keep their own signal handlers; the out-of-memory case is left out there, as
# the sanitizer's allocator stops the process instead of failing the allocation.
ASAN_BUILD_DIR := build-asan
ASAN_OPTIONS_RUN := detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1
UBSAN_OPTIONS_RUN := print_stacktrace=1:halt_on_error=1

$(ASAN_BUILD_DIR)/build.ninja:
	cmake -S $(ROOT) -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRELAY_WARNINGS_AS_ERRORS=ON -DRELAY_SANITIZE=ON

asan: deps $(ASAN_BUILD_DIR)/build.ninja
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=$(ASAN_OPTIONS_RUN) UBSAN_OPTIONS=$(UBSAN_OPTIONS_RUN) \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS) -LE shuffled

# The relay's machine state for `make run`: settings hives and everything they name.
STATE_DIR := $(ROOT)/state

# Builds only what the run needs, the relay and the seeder; the seeder gives the state root what
# it lacks, each item only where it is missing (tests/fakes/Masthead/): the storage paths of the
# machine settings, then the development masthead for the port the settings name. So a root whose
# hive or masthead was removed is seeded again, and later runs keep what the relay stored.
# The console run stops on Ctrl-C with exit status 0; a run that fails (a start-up that cannot go
# on) exits with another status, which make reports. At a terminal the relay runs as a job of its
# own (set -m), so that Ctrl-C reaches the relay alone and make, which is not interrupted, ends
# quietly.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target VYDRelay SeedDevelopmentMasthead
	@VYD_ROOT="$(STATE_DIR)" "$(BUILD_DIR)/tests/fakes/Masthead/SeedDevelopmentMasthead"
	@if [ -t 0 ]; then set -m; fi; \
	VYD_ROOT="$(STATE_DIR)" "$(BUILD_DIR)/Relay/VYDRelay" -d

# `make check-status-page`: the download status page of a relay on a seeded scratch root, as
# headless chromium renders it (tests/integration/check-status-page.sh); keeps the DOM and a
# screenshot in build/status-page/. Installs chromium when it is missing.
check-status-page: build
	@command -v chromium >/dev/null 2>&1 || \
	  (apt-get install -y chromium >/dev/null 2>&1 || sudo apt-get install -y chromium)
	@sh tests/integration/check-status-page.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(ASAN_BUILD_DIR)
