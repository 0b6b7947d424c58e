#!/usr/bin/env bash
# The speed of `r38 import` as a whole process, in seconds of audio per CPU second (user + sys,
# from the kernel's account of the finished process, through r38_cpu_time): a realistic tape
# image of IMAGE_MIB MiB (2 by default, about 4.7 minutes) is exported to a WAV file at 44,100 Hz
# and 16 bits, which `r38 import REC -o IMAGE -q` then reads RUNS times (5 by default). Prints
# every run (CPU seconds, audio seconds per CPU second, peak resident memory, exit status: the
# generated tape stops in the middle of a block, which reads as lost, so 1 is what to expect)
# and the median.
# With R38_BASELINE_BIN naming another build directory that holds r38 (an older version, say),
# its runs take turns with this build's, run by run, so that whatever else the machine does
# falls on both alike, and the medians are set side by side. The files live in a temporary
# directory that is deleted at the end.
#
#   cmake --preset bench && cmake --build --preset bench && bench/import_speed.sh [RUNS [IMAGE_MIB]]
#   R38_BASELINE_BIN=/path/to/old/build/bench bench/import_speed.sh
#
# R38_BIN names the build directory measured (build/bench by default); R38_TOOLS the one that
# holds bench/r38_make_tape and bench/r38_cpu_time (the same by default).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
image_mib=${2:-2}
bin=${R38_BIN:-$PWD/build/bench}
tools=${R38_TOOLS:-$PWD/build/bench}
baseline=${R38_BASELINE_BIN:-}
for tool in "$bin/r38" "$tools/bench/r38_make_tape" "$tools/bench/r38_cpu_time" \
  ${baseline:+"$baseline/r38"}; do
  if [[ ! -x $tool ]]; then
    echo "import_speed.sh: $tool is missing; build the bench preset first:" >&2
    echo "  cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/r38-import-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "generating the recording in $work ..."
"$tools/bench/r38_make_tape" realistic "$image_mib" "$work/tape.r38"
"$bin/r38" export "$work/tape.r38" -o "$work/rec.wav" --rate 44100 --bits 16 -q
cat "$work/rec.wav" >/dev/null  # into the page cache

# wav_seconds FILE: the length of a PCM WAV file, from its header: the size of its data chunk
# over the bytes a second given in its format chunk (which comes first).
wav_seconds() {
  local file=$1 offset=12 id size
  local byte_rate
  byte_rate=$(od -An -tu4 -j28 -N4 "$file")
  while :; do
    id=$(dd if="$file" bs=1 skip="$offset" count=4 status=none)
    size=$(od -An -tu4 -j$((offset + 4)) -N4 "$file")
    [[ -n $id ]] || { echo "import_speed.sh: $file has no data chunk" >&2 && exit 2; }
    [[ $id == data ]] && break
    offset=$((offset + 8 + size + size % 2))
  done
  awk -v size="$size" -v rate="$byte_rate" 'BEGIN { printf "%.3f", size / rate }'
}
seconds=$(wav_seconds "$work/rec.wav")
echo "recording: ${seconds} s at 44,100 Hz, 16-bit ($(($(stat -c %s "$work/rec.wav") >> 20)) MiB)"

# run NAME R38: imports the recording once with R38 in an empty directory and prints a row of
# the table; appends "NAME SPEED" to the runs file.
run() {
  local name=$1 result status=0
  rm -rf "$work/out" && mkdir "$work/out"
  result=$(cd "$work/out" && "$tools/bench/r38_cpu_time" "$2" import ../rec.wav -o out.r38 -q) ||
    status=$?
  read -r cpu rss _ <<<"$result"
  awk -v name="$name" -v i="$i" -v cpu="$cpu" -v rss="$rss" -v s="$seconds" -v status="$status" \
    'BEGIN { printf "| %d | %-8s | %8.3f | %8.0f | %8.1f | %d |\n", i, name, cpu, s / cpu,
             rss / 1024, status }'
  awk -v name="$name" -v cpu="$cpu" -v s="$seconds" 'BEGIN { print name, s / cpu }' >>"$work/runs"
  rm -rf "$work/out"
}

# median NAME: the median of NAME's speeds (the lower middle one for an even count).
median() {
  awk -v name="$1" '$1 == name { print $2 }' "$work/runs" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'
}

echo "| run | build | CPU s | audio s / CPU s | peak MiB | status |"
echo "|---:|---|---:|---:|---:|---:|"
for ((i = 1; i <= runs; i++)); do
  run this "$bin/r38"
  if [[ -n $baseline ]]; then run baseline "$baseline/r38"; fi
done
echo
if [[ -n $baseline ]]; then
  awk -v this="$(median this)" -v base="$(median baseline)" -v runs="$runs" 'BEGIN {
    printf "median of %d runs: %d s of audio per CPU second (baseline %d: %.2f times)\n",
           runs, this, base, this / base }'
else
  echo "median of $runs runs: $(median this) s of audio per CPU second"
fi
