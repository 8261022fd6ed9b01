# Thin entry points; the work is done by scripts/ and CMake.
.PHONY: deps build test bench fuzz demo appdir appimage clean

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

# The AppDir of a first release (scripts/appdir.sh); set the release with
# APP_ID, APP_VERSION and APP_CHANNEL.
APPDIR ?= build/AppDir
APP_ID ?= Lumivale
APP_VERSION ?= 1.0.0
APP_CHANNEL ?= stable
appdir: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build --target lumivale quaystep_flutter UpdateNix quaystep
	scripts/appdir.sh --build build --id $(APP_ID) --version $(APP_VERSION) \
	  --channel $(APP_CHANNEL) $(APPDIR)

# The AppImage of that AppDir (quaystep appimage: our runtime and a squashfs
# image of it): build/$(APP_ID)-$(APP_VERSION)-x86_64.AppImage (APPIMAGE_OUT;
# not APPIMAGE, which an AppImage sets for what it runs).
APPIMAGE_OUT ?= build/$(APP_ID)-$(APP_VERSION)-x86_64.AppImage
appimage: appdir
	cmake --build build --target quaystep quaystep-runtime
	build/tools/quaystep appimage $(APPDIR) $(APPIMAGE_OUT)

bench: deps
	scripts/bench.sh

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
