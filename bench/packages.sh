#!/usr/bin/env bash
# Verified packages against reference tools, all on loopback and in one temp
# folder that is removed afterwards:
#   1. download of a 1 GiB package in 8 MiB chunks from the fake service vs
#      curl -o F + sync F + openssl dgst -sha256 F (goal >= 1.0x throughput)
#   2. resume check of the complete 1 GiB partial file vs openssl dgst -sha256
#      (goal >= 0.9x)
#   3. extraction of 5,000 files / 200 MiB vs bsdtar -xf (goal >= 0.8x)
#   4. peak resident memory of 1 and 3 (goal < 64 MiB each)
# Ratios are reference time / our time (higher is better). Medians of
# PACKAGE_BENCH_RUNS runs (default 3). Sizes: PACKAGE_BENCH_BYTES,
# PACKAGE_BENCH_FILES, PACKAGE_BENCH_EXTRACT_BYTES.
set -euo pipefail
bin="${CV_BUILD_DIR:?}/bench/bench_package_verified"
runs="${PACKAGE_BENCH_RUNS:-3}"
size="${PACKAGE_BENCH_BYTES:-1073741824}"
chunk=8388608
files="${PACKAGE_BENCH_FILES:-5000}"
xbytes="${PACKAGE_BENCH_EXTRACT_BYTES:-209715200}"
for tool in curl openssl bsdtar sync; do
  command -v "$tool" >/dev/null || { echo "packages: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cv-packages-bench.XXXXXX")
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

# --- the package and its server ----------------------------------------------
made=$("$bin" make-download "$work/srv" "$size" "$chunk")
bytes=$(value size_bytes "$made")
mkfifo "$work/ctl"
"$bin" serve "$work/srv/pkg.zip" /packages/pkg.zip <"$work/ctl" >"$work/server.out" &
server_pid=$!
exec 3>"$work/ctl"
for _ in $(seq 100); do grep -q '^url=' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^url=//p' "$work/server.out")
base=${url%/packages/pkg.zip}

# --- 1. download ------------------------------------------------------------------
ours=() refs=() rss=() net=() hash=()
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
  net+=("$(value network_s "$out")")
  hash+=("$(value hash_pass_s "$out")")
done
d_ours=$(printf '%s\n' "${ours[@]}" | median)
d_ref=$(printf '%s\n' "${refs[@]}" | median)
d_net=$(printf '%s\n' "${net[@]}" | median)
d_hash=$(printf '%s\n' "${hash[@]}" | median)
d_rss=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "1. ensurePackageWithProgress, $bytes bytes in 8 MiB chunks over loopback (median of $runs):"
echo "   ours:      ${d_ours} s ($(mibs "$bytes" "$d_ours") MiB/s)"
echo "   reference: ${d_ref} s ($(mibs "$bytes" "$d_ref") MiB/s)  curl -o F && sync F && openssl dgst -sha256 F"
echo "   ratio (reference time / ours): $(ratio "$d_ref" "$d_ours") (goal >= 1.0)"
awk -v t="$d_ours" -v n="$d_net" -v h="$d_hash" 'BEGIN {
  rest = t - n; if (rest < 0) rest = 0
  printf "   where the time goes: network alone %.2f s; three SHA-256 passes of %.2f s each (streamed, on-disk check, whole-file digest from the bytes read back) run on worker threads beside the transfer; beyond the network (flushes, the last range'"'"'s check, contention) %.2f s\n", n, h, rest }'
echo "   machine load after the runs (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# --- 2. resume check --------------------------------------------------------------
final=$(ls "$work"/data/packages/*.zip)
ours=() refs=()
for i in $(seq "$runs"); do
  t0=$(now); openssl dgst -sha256 "$final" >/dev/null; t1=$(now)
  refs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  out=$("$bin" resume "$work/srv/artifact.json" "$final")
  ours+=("$(value resume_s "$out")")
done
r_ours=$(printf '%s\n' "${ours[@]}" | median)
r_ref=$(printf '%s\n' "${refs[@]}" | median)
echo "2. verifiedResumeOffset of a complete $bytes-byte partial file (median of $runs, page cache warm for both):"
echo "   ours: ${r_ours} s, openssl dgst -sha256: ${r_ref} s, ratio $(ratio "$r_ref" "$r_ours") (goal >= 0.9)"

# The download data is no longer needed: free the disk before extracting.
exec 3>&-
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$work/srv" "$work/data"

# --- 3. extraction ----------------------------------------------------------------
made=$("$bin" make-extract "$work/x" "$files" "$xbytes")
pkg=$(value package "$made")
id=$(value canonical_id "$made")
sha=$(value sha256 "$made")
ours=() refs=() xrss=() trss=()
for i in $(seq "$runs"); do
  rm -rf "$work/out-ref" && mkdir "$work/out-ref"
  t0=$(now); /usr/bin/time -f '%M' -o "$work/tar.rss" bsdtar -xf "$pkg" -C "$work/out-ref"; t1=$(now)
  refs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  trss+=("$(cat "$work/tar.rss")")
  rm -rf "$work/out-ref"
  rm -rf "$work/out"
  out=$("$bin" extract "$pkg" "$work/out" "$id" "$sha")
  ours+=("$(value extract_s "$out")")
  xrss+=("$(value max_rss_kib "$out")")
  rm -rf "$work/out"
done
x_ours=$(printf '%s\n' "${ours[@]}" | median)
x_ref=$(printf '%s\n' "${refs[@]}" | median)
x_rss=$(printf '%s\n' "${xrss[@]}" | sort -n | tail -1)
t_rss=$(printf '%s\n' "${trss[@]}" | sort -n | tail -1)
echo "3. extractPackage, $(value files "$made") files / $(value bytes "$made") bytes (half deflated text, half stored binary; median of $runs):"
echo "   ours: ${x_ours} s, bsdtar -xf: ${x_ref} s, ratio $(ratio "$x_ref" "$x_ours") (goal >= 0.8)"
echo "4. peak resident memory: download $(mib "$d_rss") MiB, extraction $(mib "$x_rss") MiB (goal < 64 MiB each; bsdtar $(mib "$t_rss") MiB)"
