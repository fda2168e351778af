#!/usr/bin/env bash
# The page in headless Chromium with 500 servers and 1,000 library mods:
# navigation to rendered server list, transfer size, operation-poll script
# time. Goals: under 300 ms, page files under 100 KiB, under 2 ms per update.
set -euo pipefail
build="${CV_BUILD_DIR:-build}"
"$build/bench/bench_page" "${CV_BENCH_PAGE_NAVIGATIONS:-15}"
