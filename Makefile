# make run      build the module, the web host and qel-registry; write a sample
#               registry when none is there (RESET=1: again) and serve it
#               with an audit journal and a read-only token, printing both
#               login addresses (LISTEN=ADDR:PORT, PORT=N, WORKERS=N,
#               SERVE_OPTS="..." for further options of vorn-webapi serve;
#               VERBOSE=1 shows the build's output and the server's log).
#               Installs only what building and serving need.
# make sample   write the sample registry again (also while make run serves)
# make test     install what is missing (the test tools too), build, and run
#               every test
# make test-sanitize  the tests again under ASan and UBSan (CI runs both)
# make test-fuzz  build the fuzz targets with clang in $(BUILD)-fuzz/ and run
#               each a short time over a copy of its corpus (FUZZ_SECONDS=N,
#               15 by default; CI runs it)
# make package  a Debian package of a production build, in $(BUILD)-pkg/
# make install  install the development build below its prefix
BUILD ?= build
JOBS ?= $(shell nproc)
DEVROOT := $(CURDIR)/$(BUILD)/devroot
CMAKE_FLAGS ?=
# What make run serves: the module, the host that serves it, the tool that
# writes the sample registry.
RUN_TARGETS := QELServerPair vorn-webapi qel-registry
# Ninja for a new build tree: it compiles a target's sources while the
# libraries it links are still being built (make waits for them), which
# more than halves the first make run. A tree configured before keeps its
# generator.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: all deps deps-build configure build test test-sanitize test-fuzz run sample package install bench clean

all: build

deps:
	@scripts/install-deps.sh

deps-build:
	@scripts/install-deps.sh build

configure: deps-build
	@test -f $(BUILD)/CMakeCache.txt || echo "configuring $(BUILD)/ (development prefix $(BUILD)/devroot)"
	@cmake $(call generator,$(BUILD)) -S . -B $(BUILD) "-DVORN_PREFIX=$(DEVROOT)" $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: deps build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake $(call generator,$(BUILD)-asan) -S . -B $(BUILD)-asan "-DVORN_PREFIX=$(CURDIR)/$(BUILD)-asan/devroot" -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

test-fuzz: deps
	@scripts/fuzz.sh $(BUILD)-fuzz $(JOBS)

# The build's output goes to $(BUILD)/make-run-build.log unless it fails
# (VERBOSE=1 shows it, and the server's log too).
run: configure
	@scripts/quiet-build.sh $(BUILD)/make-run-build.log "the module, vorn-webapi and qel-registry in $(BUILD)/" \
	  cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run.sh $(BUILD) "$(DEVROOT)"

sample: configure
	@cmake --build $(BUILD) -j $(JOBS) --target qel-registry
	@scripts/sample-registry.sh $(BUILD)/tools/qel-registry "$(DEVROOT)/usr/vorn/etc"
	@echo "wrote the sample registry $(DEVROOT)/usr/vorn/etc/vornQEL.info"

package: deps
	@scripts/package.sh . $(BUILD)-pkg $(JOBS)

install: build
	@cmake --install $(BUILD)

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-pkg
