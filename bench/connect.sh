#!/usr/bin/env bash
# End-to-end connect: cold and warm, against curl + bsdtar + cp -r.
set -euo pipefail
build="${CV_BUILD_DIR:-build}"
"$build/bench/bench_connect_e2e" "${CV_BENCH_CONNECT_MIB:-1024}"
