# Thin wrapper over CMake presets. The two commands of the README:
#   make demo   run the example task end to end on the built-in stand-ins
#   make test   build and run the whole test suite, plain and under ASan+UBSan
.PHONY: all build demo test test-default test-asan test-tsan test-real-vbox bench fuzz soak clean

all: build

build:
	cmake --preset default
	cmake --build --preset default

test: test-default test-asan test-tsan

test-default:
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# The runtime's threads are the only place a data race can live: its tests also run under TSan.
test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan --target runtime_tests
	ctest --preset tsan -R '^runtime_tests\.'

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
	rm -rf build build-asan build-tsan build-fuzz
