#!/usr/bin/env bash
# Activation of a staged selection of 2 GiB in 5,000 files into an empty Mods
# folder, against `cp -r` of the same folders followed by `sync`.
# Ratio = reference time / switch time (goal >= 0.9).
set -euo pipefail
bin="${CV_BUILD_DIR:?}/bench/bench_activation_switch"
# The work folder must be on the file system that is being measured; pass
# ACTIVATION_BENCH_DIR to choose another one than the temporary folder.
work=$(mktemp -d "${ACTIVATION_BENCH_DIR:-${TMPDIR:-/tmp}}/cv-activation-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$("$bin" "$work" "${ACTIVATION_BENCH_BYTES:-2147483648}" "${ACTIVATION_BENCH_FILES:-5000}" "${ACTIVATION_BENCH_RUNS:-3}")
value() { sed -n "s/^$1=//p" <<<"$out"; }
fstype=$(stat -f -c %T "$work")
echo "switchManagedMods, $(value selection_bytes) bytes in $(value selection_files) files ($(value selection_folders) folders) on $fstype, median of $(value runs):"
echo "  switch (copy_file_range + syncfs): $(value switch_median_s) s"
echo "  cp -r + sync:                      $(value reference_median_s) s"
echo "  copy phase alone (before the flush): switch $(value switch_copy_median_s) s, cp -r $(value reference_copy_median_s) s, ratio $(value copy_ratio)"
echo "  runs: switch $(value switch_runs_s) s; cp -r + sync $(value reference_runs_s) s"
echo "  ratio (reference / switch):        $(value ratio) (goal >= 0.9)"
echo "  flush choice ($(value flush_selection_bytes) bytes, same file count): copy + one syncfs $(value copy_syncfs_median_s) s, copy + fdatasync per file $(value copy_fdatasync_median_s) s"
