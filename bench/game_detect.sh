#!/usr/bin/env bash
# Game detection: typical logs and the worst case, the latter against
# grep -Eic with the same version pattern over the same 12 x 4 MiB of logs.
set -euo pipefail
bin="${CV_BUILD_DIR:?}/bench/bench_game_detect"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$("$bin" "$work")
value() { sed -n "s/^$1=//p" <<<"$out"; }
logs=$(value worst_logs)
pattern='compatibility\s+version:\s*v?\s*([0-9]+\.[0-9]+(\.[0-9]+)?)'

# Median wall time of 9 grep runs, in milliseconds, under locale $1.
grep_ms() {
  local times=() start end
  for _ in 1 2 3 4 5 6 7 8 9; do
    start=$(date +%s%N)
    LC_ALL=$1 grep -Eic "$pattern" "$logs"/* >/dev/null || true
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 5p | awk '{printf "%.3f", $1 / 1000}'
}

utf8=$(grep_ms C.UTF-8)
bytes=$(grep_ms C)
typical=$(value typical_median_ms)
worst=$(value worst_median_ms)
echo "detectGameInstall, typical (3 logs of 300 KiB): median ${typical} ms (min $(value typical_min_ms) ms; goal < 5 ms)"
echo "detectGameInstall, worst case (12 logs of 4 MiB, no match): median ${worst} ms (min $(value worst_min_ms) ms)"
echo "grep -Eic over the same 48 MiB: ${utf8} ms (C.UTF-8), ${bytes} ms (C)"
awk -v w="$worst" -v g="$utf8" -v c="$bytes" 'BEGIN {
  printf "worst case / grep: %.2f (C.UTF-8), %.2f (C); goal <= 1.00 against the UTF-8 grep\n", w / g, w / c }'
