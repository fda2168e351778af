#!/usr/bin/env bash
# Provider archives against reference tools, all on loopback and in one temp
# folder that is removed afterwards:
#   1. provider download of a 1 GiB archive in 8 MiB chunks vs the package
#      download's reference: curl -o F + sync F + openssl dgst -sha256 F
#      (goal >= 0.75x throughput)
#   2. plan and extraction of a 7z (LZMA2) and a stored RAR 5 archive of
#      5,000 files vs bsdtar -xf (goal >= 0.8x)
#   3. inspection of ZIP and 7z archives of 100,000 entries (goal < 1 s)
#   4. peak resident memory of each (goal < 64 MiB)
# Ratios are reference time / our time. Medians of PROVIDER_BENCH_RUNS runs
# (default 3). Sizes: PROVIDER_BENCH_BYTES, PROVIDER_BENCH_FILES,
# PROVIDER_BENCH_EXTRACT_BYTES, PROVIDER_BENCH_ENTRIES.
set -euo pipefail
bin="${CV_BUILD_DIR:?}/bench/bench_provider_archives"
pkg_bin="${CV_BUILD_DIR:?}/bench/bench_package_verified"
runs="${PROVIDER_BENCH_RUNS:-3}"
size="${PROVIDER_BENCH_BYTES:-1073741824}"
files="${PROVIDER_BENCH_FILES:-5000}"
xbytes="${PROVIDER_BENCH_EXTRACT_BYTES:-104857600}"
entries="${PROVIDER_BENCH_ENTRIES:-100000}"
for tool in curl openssl bsdtar sync; do
  command -v "$tool" >/dev/null || { echo "provider: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cv-provider-bench.XXXXXX")
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

value() { sed -n "s/^$1=//p" <<<"$2"; }
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v r="$1" -v o="$2" 'BEGIN {printf "%.2f", r / o}'; }
mibs() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.0f", b / 1048576 / t}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# --- 1. download ------------------------------------------------------------------
made=$("$pkg_bin" make-download "$work/srv" "$size" 8388608)
bytes=$(value size_bytes "$made")
mkfifo "$work/ctl"
"$pkg_bin" serve "$work/srv/pkg.zip" /packages/pkg.zip <"$work/ctl" >"$work/server.out" &
server_pid=$!
exec 3>"$work/ctl"
for _ in $(seq 100); do grep -q '^url=' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^url=//p' "$work/server.out")
base=${url%/packages/pkg.zip}
ours=() refs=() rss=()
for i in $(seq "$runs"); do
  rm -f "$work/ref.zip"
  t0=$(now)
  curl -s -o "$work/ref.zip" "$url" && sync "$work/ref.zip" && openssl dgst -sha256 "$work/ref.zip" >/dev/null
  t1=$(now)
  refs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  rm -f "$work/ref.zip"
  rm -rf "$work/data"
  out=$("$bin" download "$base" "$work/srv/artifact.json" "$work/data")
  ours+=("$(value download_s "$out")")
  rss+=("$(value max_rss_kib "$out")")
done
d_ours=$(printf '%s\n' "${ours[@]}" | median)
d_ref=$(printf '%s\n' "${refs[@]}" | median)
d_rss=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "1. ensureProviderArchiveWithProgress, $bytes bytes in 8 MiB chunks over loopback (median of $runs):"
echo "   ours: ${d_ours} s ($(mibs "$bytes" "$d_ours") MiB/s), reference: ${d_ref} s ($(mibs "$bytes" "$d_ref") MiB/s)"
echo "   ratio (reference time / ours): $(ratio "$d_ref" "$d_ours") (goal >= 0.75); peak memory $(mib "$d_rss") MiB"
exec 3>&-
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$work/srv" "$work/data"

# --- 2. extraction ----------------------------------------------------------------
made=$("$bin" make-extract "$work/x" "$files" "$xbytes")
for format in 7z rar; do
  ours=() refs=() xrss=()
  for i in $(seq "$runs"); do
    rm -rf "$work/out-ref" && mkdir "$work/out-ref"
    # Each run starts with nothing dirty to flush: ours flushes its files
    # at the end (bsdtar does not).
    sync
    t0=$(now); bsdtar -xf "$work/x/mods.$format" -C "$work/out-ref"; t1=$(now)
    refs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
    rm -rf "$work/out-ref" "$work/out"
    sync
    out=$("$bin" extract "$work/x/mods.$format" "$work/x/$format.json" "$work/out")
    ours+=("$(value extract_s "$out")")
    xrss+=("$(value max_rss_kib "$out")")
    rm -rf "$work/out"
  done
  x_ours=$(printf '%s\n' "${ours[@]}" | median)
  x_ref=$(printf '%s\n' "${refs[@]}" | median)
  x_rss=$(printf '%s\n' "${xrss[@]}" | sort -n | tail -1)
  echo "2. plan + extraction of a $format archive, $(value files "$made") files / $(value bytes "$made") bytes (median of $runs):"
  echo "   ours: ${x_ours} s, bsdtar -xf: ${x_ref} s, ratio $(ratio "$x_ref" "$x_ours") (goal >= 0.8); peak memory $(mib "$x_rss") MiB"
done
rm -rf "$work/x"

# --- 3. inspection ----------------------------------------------------------------
"$bin" make-inspect "$work/i" "$entries" >/dev/null
for format in zip 7z; do
  ours=() irss=()
  for i in $(seq "$runs"); do
    out=$("$bin" inspect "$work/i/many.$format" "$format")
    ours+=("$(value inspect_s "$out")")
    irss+=("$(value max_rss_kib "$out")")
  done
  echo "3. inspection of a $format archive of $entries entries: $(printf '%s\n' "${ours[@]}" | median) s (goal < 1 s); peak memory $(mib "$(printf '%s\n' "${irss[@]}" | sort -n | tail -1)") MiB"
done
echo "   machine load after the runs (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
