#!/usr/bin/env bash
# Converts a folder tree of small tape images the way the README shows, and reports images per
# second: one r38 process per batch of images (as many as xargs passes at once) extracts every
# image into a folder of its own, another lists them all as JSON Lines, and jq gathers one
# report from those lines.
#
#   bench/archive_throughput.sh [BUILD_DIR] [IMAGES]    (defaults: build/default, 1000)
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
count=${2:-1000}
export PATH="$build_dir:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# An archive of `count` images in 10 folders, each image holding a BASIC program and a data file.
for ((i = 0; i < count; i++)); do
  dir="archive/box$((i % 10))"
  mkdir -p "$dir" src
  printf '10 PRINT "TAPE %d"\r\n20 END\r\n' "$i" >src/PROG.BAS
  head -c $((200 + i % 300)) /dev/urandom >src/DATA.TXT
  r38 build -o "$dir/tape$i.r38" src/PROG.BAS src/DATA.TXT
done
bytes=$(du -sb archive | cut -f1)

start=$(date +%s.%N)
mkdir out
# Status 1 (a damaged tape) is no failure of the benchmark: the report counts the damage.
find archive -name '*.r38' -print0 | xargs -0 -P "$(nproc)" r38 extract -q -C out || true
find archive -name '*.r38' -print0 | xargs -0 r38 list --json >all.jsonl || true
jq -s '{images: length, files: (map(.totals.files) | add), damaged: [.[] | select(.totals.checksum_errors > 0) | .image]}' all.jsonl >report.json
end=$(date +%s.%N)

extracted=$(find out -type f | wc -l)
seconds=$(echo "$end - $start" | bc -l)
printf '%d images (%d bytes) on %d cores: %.2f s, %.0f images/s; %d files extracted\n' \
  "$count" "$bytes" "$(nproc)" "$seconds" "$(echo "$count / $seconds" | bc -l)" "$extracted"
jq -c . report.json
