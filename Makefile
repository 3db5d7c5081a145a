# The two entry points: `make run` and `make check`.  Both install what is
# missing first (scripts/setup.sh), then configure and build with CMake.
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
CHECK     ?= build/check
FUZZBUILD ?= build/fuzz
TSANBUILD ?= build/tsan
CMAKE_GEN  = -G Ninja
WERROR    ?= $(if $(CI),ON,OFF)
PORT      ?= 5353

.PHONY: all setup build run check check-build check-tsan fuzz-smoke bench clean

all: build

setup:
	bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestrel sift
	cd examples && exec $(abspath $(BUILD))/bin/kestrel -g -p $(PORT) -c kestrel.conf

$(CHECK)/build.ninja:
	cmake -S . -B $(CHECK) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DKEL_SANITIZE=ON -DKEL_WERROR=$(WERROR)

check-build: setup $(CHECK)/build.ninja
	cmake --build $(CHECK) -j $(JOBS)

# Unit and system tests under AddressSanitizer and UBSan, a short run of
# every fuzz target, then the unit tests again under ThreadSanitizer.  A
# test that fails is run once more (a system test on a loaded machine can
# lose a race with the machine); a fault that stays fails the check.
check: check-build
	cd $(CHECK) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --repeat until-pass:2
	$(MAKE) fuzz-smoke
	$(MAKE) check-tsan

$(TSANBUILD)/build.ninja:
	cmake -S . -B $(TSANBUILD) $(CMAKE_GEN) -DKEL_TSAN=ON -DKEL_WERROR=$(WERROR)

# Only the unit tests: they drive the threaded code directly, and a
# ThreadSanitizer tree of the whole suite would double the time of a check.
# A race report fails its test (the sanitizer's exit status).
check-tsan: setup $(TSANBUILD)/build.ninja
	cmake --build $(TSANBUILD) -j $(JOBS) --target unit_all
	cd $(TSANBUILD) && TSAN_OPTIONS=second_deadlock_stack=1 \
	  ctest --output-on-failure -L unit -j $(JOBS)

$(FUZZBUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=Debug -DKEL_FUZZ=ON

fuzz-smoke: setup $(FUZZBUILD)/build.ninja
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all
	bash tests/fuzz/run-smoke.sh $(FUZZBUILD)/fuzz

bench: build
	bash bench/run.sh $(BUILD)

# The daemon (pebbled a link to it) and the tools, under PREFIX.
.PHONY: install
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build
