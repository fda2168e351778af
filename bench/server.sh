#!/usr/bin/env bash
# The local server under wrk load while a connect downloads, against nginx
# serving a file of the same size; idle memory of serve.
set -euo pipefail
build="${CV_BUILD_DIR:-build}"
"$build/bench/bench_server" "${CV_BENCH_SERVER_SECONDS:-10}"
