# Thin wrapper over CMake presets. The two commands of the README:
#   make demo   run the example task end to end on the built-in stand-ins
#   make test   build and run the whole test suite: plain, under ASan+UBSan, the runtime under TSan
# The packages both need are listed in scripts/packages.txt: `make deps` installs the missing
# ones, and `make test` first names any that is missing, one line each.
.PHONY: all build deps deps-check demo test test-default test-asan test-tsan test-real-vbox windows test-windows test-windows-e2e bench fuzz soak clean

all: build

build:
	@./scripts/deps.sh check build
	cmake --preset default
	cmake --build --preset default

deps:
	@./scripts/deps.sh install build test

deps-check:
	@./scripts/deps.sh check build test

test: test-default test-asan test-tsan

test-default: deps-check
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

test-asan: deps-check
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# dravik runs one thread (the runtime's single-loop mode). The runtime's other mode has a timer
# thread beside the application's, the one place a data race can live: its tests run under TSan.
test-tsan: deps-check
	cmake --preset tsan
	cmake --build --preset tsan --target runtime_tests
	ctest --preset tsan -R '^runtime_tests\.'

# The Windows cross build (mingw-w64; the packages of the `windows` group): for now the
# support and runtime libraries and their unit tests, as statically linked .exe files in
# build-windows/tests/. test-windows runs those tests under Wine, headless, in a throwaway
# Wine prefix under build-windows/.
windows:
	@./scripts/deps.sh check windows
	cmake --preset windows
	cmake --build --preset windows

test-windows: windows
	ctest --preset windows

# The main end-to-end rows with the Windows dravik: the Linux clientsim runs build-windows'
# dravik.exe under Wine, against vboxsim through its Windows stand-ins (VBoxManage.exe,
# VBoxHeadless.exe). Needs both builds; a missing piece fails the rows.
WINDOWS_E2E_ROWS = HelloCompletes|QuitThenRestartRestoresTheSnapshot|AbortRemovesTheVm|GuestCrashWithDurationPending|KilledWrapperIsRestartedAndTheVmRestored|HardwareAccelerationDisabled|HostOutOfMemoryRetriesAndSucceeds
test-windows-e2e: build windows
	DRAVIK_E2E_WINDOWS_BUILD=$(CURDIR)/build-windows build/tests/e2e_windows_tests
	DRAVIK_E2E_WINDOWS_BUILD=$(CURDIR)/build-windows ctest --preset default --no-tests=error -j4 \
	  -R '^e2e_tests\.Tasks/ScenarioTest\.EndsAsExpected/($(WINDOWS_E2E_ROWS))( |$$)'

# The real-tool suite in a Debian unstable root with the distribution's VirtualBox
# (scripts/real-vbox-root.sh makes and caches it; needs root). Exit 3: the root cannot be made.
test-real-vbox: build
	@tests/real_vbox/run.sh build

demo: build
	@./scripts/demo.sh build

bench: build
	@./bench/run.sh build

fuzz:
	@./fuzz/run.sh

soak: build
	@./scripts/soak.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
