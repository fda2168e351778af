#!/usr/bin/env bash
# Peak resident memory of serve across hostile requests (gzip bombs, 1 GiB
# chunked bodies, bodies one byte past each limit) and the time to each
# answer's first byte.
set -euo pipefail
build="${CV_BUILD_DIR:-build}"
"$build/bench/bench_server_memory"
