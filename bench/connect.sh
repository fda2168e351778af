#!/usr/bin/env bash
# End-to-end connect: cold and warm, against curl + bsdtar + cp -r.
set -euo pipefail
build="${CV_BUILD_DIR:-build}"
"$build/bench/bench_connect_e2e" "${CV_BENCH_CONNECT_MIB:-1024}"
echo "machine load after the run (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
