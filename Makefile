# make run   build, write a sample registry when none is there, and serve it
# make test  install what is missing, build, and run every test
# make test-sanitize  the tests again under ASan and UBSan (CI runs both)
BUILD ?= build
JOBS ?= $(shell nproc)
DEVROOT := $(CURDIR)/$(BUILD)/devroot
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-sanitize run bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DVORN_PREFIX=$(DEVROOT) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(BUILD)-asan -DVORN_PREFIX=$(CURDIR)/$(BUILD)-asan/devroot -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS) -- --no-print-directory
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD) $(DEVROOT)

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan
