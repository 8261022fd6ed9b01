# Thin entry points; the work is done by scripts/ and CMake.
.PHONY: deps build test bench fuzz demo clean

# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 300

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build

test: deps
	scripts/test.sh

# Builds everything, then runs a real update cycle and the window on loopback.
demo: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build
	scripts/demo.sh

bench: deps
	scripts/bench.sh

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
