# Thin entry points; the work is done by scripts/ and CMake.
.PHONY: deps build test bench demo clean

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

clean:
	rm -rf build build-asan build-tsan
