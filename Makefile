# Two entry points for a fresh Debian 12 machine:
#   make test   install what is missing, build with sanitizers, run every test
#   make demo   install, build, and run the program against the fake service
#   make fuzz   fuzz every input boundary for a while (needs clang-16)
#   make windows  cross-build build-windows/cindervale-player.exe (mingw-w64)
#   make package  the release packages in dist/: a .deb and a Windows zip
#   make format   format the C++ sources (.clang-format, clang-format 14)
#   make tidy     run clang-tidy's checks (.clang-tidy) over src/
.PHONY: all deps build build-asan build-tsan test test-linux test-windows test-package test-package-deb windows package package-deb package-windows lane-linux lane-windows demo bench fuzz format tidy clean

JOBS ?= $(shell nproc)
# pipefail: a lane's status is its make's, not that of the filter marking its lines.
SHELL := /bin/bash

all: build

deps:
	./scripts/install-deps

# One Release build with Debian's hardening flags (dpkg-buildflags) serves
# `make build`, `make demo`, the benchmarks and the Debian package, so the
# package is the program the benchmarks measured, and nothing is compiled
# twice for it. The package's program is stripped, so the build leaves out
# the debug information (-g) it would only strip again: a quarter of its
# compile time.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
DEB_CXXFLAGS = $$($(DEB_FLAGS) CXXFLAGS | sed -E 's/(^| )-g( |$$)/\1/')
CONFIGURE_BUILD = cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$(DEB_CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"

build: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS)

# The sanitizer build of the tests. Line tables (-g1) are all the
# sanitizers' reports need, at four fifths of the full debug information's
# compile time; the benchmarks are built where they run (`make bench`).
build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCV_BENCH=OFF \
	  -DCV_SANITIZE=ON -DCV_TEST_HTTP_ROUTING=ON
	cmake --build build-asan -j $(JOBS)

# Every test: the Linux suite under the sanitizers, the Windows suite under
# Wine, and both release packages unpacked and run.
#
# Everything is installed first (one package manager at a time), then two
# lanes run side by side, each line of their output marked with its lane:
#   linux    build-asan and the Linux suite, then the Release build and the
#            Debian package;
#   windows  the Windows libraries and program, the Windows suite under Wine,
#            then the zip; at a lower CPU priority, so the Linux lane's
#            compiles and its tests' timing come first.
# The Linux suite mostly waits on loopback servers and browsers, which
# leaves the cores to the Windows compiles. Either lane failing fails the run
# (after the other lane has finished); both packages are checked last.
test:
	./scripts/install-deps windows
	$(MAKE) --no-print-directory -j2 lane-linux lane-windows
	./tests/package/check.sh dist dist

# A lane's make runs one target at a time and hands no job slots on to the
# builds it starts (a make among them would warn about them).
LANE = MAKEFLAGS="$(filter-out -j% --jobserver-auth=% --jobserver-fds=%,$(MAKEFLAGS))"

lane-linux:
	@set -o pipefail; { $(LANE) $(MAKE) --no-print-directory test-linux && \
	  $(LANE) $(MAKE) --no-print-directory package-deb; } 2>&1 | sed -u 's/^/linux   | /'

lane-windows:
	@set -o pipefail; { $(LANE) nice -n 10 $(MAKE) --no-print-directory test-windows && \
	  $(LANE) nice -n 10 $(MAKE) --no-print-directory package-windows; } 2>&1 | sed -u 's/^/windows | /'

test-linux: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The Windows program, statically linked, with its libraries built from
# Debian's sources (cached under ~/.cache; the first build takes minutes).
windows:
	./scripts/install-deps windows
	deps="$$(JOBS=$(JOBS) ./scripts/build-windows-deps)" && \
	cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCV_WINDOWS_DEPS="$$deps" && \
	cmake --build build-windows -j $(JOBS)

# The Windows unit and command-line tests under Wine.
test-windows: windows
	cd build-windows && ctest --output-on-failure -j $(JOBS) --timeout 600

# The release packages: the Debian package (CPack) and the Windows zip,
# both in dist/. The Debian package is made from the Release build in
# build/ and needs only what it installs built there.
package: package-deb package-windows

package-windows: windows
	./scripts/package-windows build-windows dist

package-deb: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target cindervale-player package_files
	cd build && cpack -G DEB
	mkdir -p dist && cp build/cindervale-player_*_amd64.deb dist/

# Unpacks both packages and runs their programs; lintian and
# desktop-file-validate on the Debian package.
test-package: package
	./tests/package/check.sh dist dist

test-package-deb: package-deb
	./tests/package/check.sh dist -

# The local server, the player operation and the lock under ThreadSanitizer.
TSAN_TESTS = ^(ServeTest|ExistingLauncher|Closing|ConnectFlow|GameWatch|KeepAlive|OperationLock[A-Za-z]*)\.

build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCV_TSAN=ON -DCV_TEST_HTTP_ROUTING=ON
	cmake --build build-tsan -j $(JOBS) --target cindervale-player test_webui test_state lock_holder

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '$(TSAN_TESTS)'

demo: build
	./scripts/demo

bench: build
	./bench/run

# Coverage-guided fuzzing with clang-16's libFuzzer (FUZZ_SECONDS per target,
# 30 by default), with the archive library built instrumented from Debian's
# sources (scripts/build-fuzz-deps, cached); `make test` replays the seeds
# and kept crash inputs.
FUZZ_SECONDS ?= 30
fuzz:
	./scripts/install-deps fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) nice -n 19 ./fuzz/run

format:
	./scripts/format

# clang-tidy 16 (Debian's), on the compile commands of a build without
# sanitizers; the build itself is not needed.
tidy:
	./scripts/install-deps tidy
	cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCV_PCH=OFF
	./scripts/tidy build-tidy

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows build-package build-tidy dist
