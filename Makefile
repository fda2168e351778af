# Two entry points for a fresh Debian 12 machine:
#   make test   install what is missing, build with sanitizers, run every test
#   make demo   install, build, and run the program against the fake service
.PHONY: all deps build build-asan test demo bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	./scripts/demo

bench: build
	./bench/run

clean:
	rm -rf build build-asan
