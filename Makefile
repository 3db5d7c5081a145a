# The two entry points: `make run` and `make check`.  Both install what is
# missing first (scripts/setup.sh), then configure and build with CMake.
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
CHECK     ?= build/check
FUZZBUILD ?= build/fuzz
CMAKE_GEN  = -G Ninja
WERROR    ?= $(if $(CI),ON,OFF)
PORT      ?= 5353

.PHONY: all setup build run check check-build fuzz-smoke bench clean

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

# Unit and system tests under AddressSanitizer and UBSan, then a short
# run of every fuzz target.
check: check-build
	cd $(CHECK) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz-smoke

$(FUZZBUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=Debug -DKEL_FUZZ=ON

fuzz-smoke: setup $(FUZZBUILD)/build.ninja
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all
	bash tests/fuzz/run-smoke.sh $(FUZZBUILD)/fuzz

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf build
