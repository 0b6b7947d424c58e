#!/usr/bin/env bash
# Fuzzes every target (or those named) for SECONDS each, then merges what it found into the
# corpus kept in the repository, fuzz/corpus/NAME, minimized: only inputs that reach code the
# rest do not stay. The executions each target has had so far add up in fuzz/corpus/executions,
# so that the corpus's depth can be told. CI starts from this corpus (fuzz/run_fuzzers.sh), so
# run this whenever there is time to fuzz for long, and commit what it adds.
#
#   cmake --preset fuzz && cmake --build --preset fuzz && fuzz/grow_corpus.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
build=$PWD/build/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi
ledger=fuzz/corpus/executions
mkdir -p fuzz/corpus "$build/findings" && touch "$ledger"

for target in "${targets[@]}"; do
  name=${target#fuzz_}
  kept=$PWD/fuzz/corpus/$name
  found=$build/grow/$name
  scratch=$build/scratch/$name
  rm -rf "$found" "$scratch" && mkdir -p "$found" "$kept" "$scratch" "$build/grow"
  log=$build/grow/$name.log
  (cd "$scratch" && exec "$build/fuzz/$target" "$found" "$kept" "$build/seeds/$name" \
    -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$name-") \
    >"$log" 2>&1 || { echo "$target: finding, see $log" >&2; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  # Minimize the kept corpus and what was found into a fresh folder, then put it in place.
  merged=$build/grow/$name.merged
  rm -rf "$merged" && mkdir -p "$merged"
  (cd "$scratch" && "$build/fuzz/$target" -merge=1 -max_len=4096 -timeout=30 -close_fd_mask=1 \
    "$merged" "$kept" "$found") >"$log.merge" 2>&1
  rm -rf "$kept" && mv "$merged" "$kept"
  before=$(awk -v n="$name" '$1 == n { print $2 }' "$ledger")
  total=$((${before:-0} + ${runs:-0}))
  { grep -v "^$name " "$ledger" || true; echo "$name $total"; } | sort >"$ledger.new"
  mv "$ledger.new" "$ledger"
  echo "$name: $(ls "$kept" | wc -l) inputs, $(du -sk "$kept" | cut -f1) KiB, $total executions so far"
done
