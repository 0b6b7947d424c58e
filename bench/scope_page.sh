#!/usr/bin/env bash
# The page `r38 scope --html` writes for a long recording with a few bad spots: its size, the
# time to write it and the peak memory, beside plain `r38 scope` of the same recording. The
# recording is a data file built into an image, played at 44,100 Hz and 16 bits, with a silent
# stretch of 0.2 s cut into it at five places, each of which damages or loses a block.
#
#   bench/scope_page.sh [BUILD_DIR] [MINUTES]     (build/default and 60 by default)
#
# The inputs are made in a temporary directory (about 5.3 MiB of WAV a minute) that is deleted
# at the end.
set -euo pipefail
build=${1:-build/default}
minutes=${2:-60}
r38=$build/r38
[[ -x $r38 ]] || { echo "no r38 in $build: build it first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 64 KiB of data plays for about 620 seconds.
bytes=$((minutes * 60 * 65536 / 620))
head -c "$bytes" /dev/urandom >"$work/DATA.TXT"
"$r38" build -q -o "$work/tape.r38" "$work/DATA.TXT"
"$r38" export -q "$work/tape.r38" -o "$work/tape.wav"
samples=$((($(stat -c %s "$work/tape.wav") - 44) / 2))
for share in 11 29 47 63 89; do
  at=$((samples / 100 * share))
  dd if=/dev/zero of="$work/tape.wav" bs=2 seek=$((22 + at)) count=8820 conv=notrunc status=none
done
echo "recording: $(awk -v s="$samples" 'BEGIN { printf "%.1f min", s / 44100 / 60 }'), 44.1 kHz 16-bit"

measure() {
  local label=$1
  shift
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || status=$?
  read -r seconds kib < <(tail -n 1 "$work/time")
  printf "%-22s %7.2f s  %7d KiB peak  status %d\n" "$label" "$seconds" "$kib" "$status"
}
measure "scope (text)" "$r38" scope -q "$work/tape.wav"
measure "scope --html" "$r38" scope -q --html "$work/page.html" "$work/tape.wav"
echo "page: $(stat -c %s "$work/page.html") bytes," \
  "$(grep -c '<div class="panel' "$work/page.html") panels"
