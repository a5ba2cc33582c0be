# make run   build, write a sample registry when none is there, and serve it
# make test  install what is missing, build, and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
DEVROOT := $(CURDIR)/$(BUILD)/devroot
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DVORN_PREFIX=$(DEVROOT) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD) $(DEVROOT)

bench: build
	@scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
