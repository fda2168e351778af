#!/usr/bin/env bash
# A server update of one mod out of four (256 MiB packages by default):
# bytes downloaded (goal: exactly the changed package), wall time against a
# cold connect of the set (goal <= 0.35x) and against curl + sync of just
# the changed package (goal <= 1.5x). Medians of CV_BENCH_UPDATE_ROUNDS
# rounds (default 3), each in a fresh sandbox.
set -euo pipefail
build="${CV_BUILD_DIR:-build}"
mib="${CV_BENCH_UPDATE_MIB:-256}"
rounds="${CV_BENCH_UPDATE_ROUNDS:-3}"
command -v curl >/dev/null || { echo "update: curl is missing" >&2; exit 1; }
out=$("$build/bench/bench_server_update" "$mib" "$rounds")
values() { sed -n "s/^$1=//p" <<<"$out"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cold=$(values cold_s | median)
update=$(values update_s | median)
curl_s=$(values curl_sync_s | median)
warm=$(values warm_s | median)
package=$(values package_bytes | head -1)
echo "per round (cold s, update s, warm s, curl+sync s, update bytes, stages after):"
paste -d' ' <(values cold_s) <(values update_s) <(values warm_s) <(values curl_sync_s) <(values update_bytes) \
  <(values stages_after) |
  sed 's/^/   /'
echo "blueprint: 4 packages of $mib MiB, one replaced by a new version of $package bytes"
echo "bytes downloaded by the update: $(values update_bytes | sort -u | tr '\n' ' ')(goal: exactly $package)"
echo "cold connect -no-launch: $cold s; update: $update s; warm connect of the same set (the switch alone): $warm s (medians of $rounds)"
awk -v u="$update" -v c="$cold" -v r="$curl_s" 'BEGIN {
  printf "update / cold: %.2fx (goal <= 0.35x)\n", u / c
  printf "update / (curl -o F && sync F of the changed package, %.2f s): %.2fx (goal <= 1.5x)\n", r, u / r }'
echo "where one more update's time goes (in-process, seconds from each progress stage to the next; _N = mod N):"
values phase | tr '\n' ';' | sed 's/;$/\n/; s/^/   /'
echo "   total $(values phases_total_s) s"
echo "machine load after the runs (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
