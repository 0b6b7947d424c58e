#!/usr/bin/env bash
# Peak resident memory of the r38 commands that read or write tape images, on inputs large
# enough that anything held whole would show:
#   - `r38 scope` of a realistic image (2 GiB by default) and of one a quarter as long;
#   - `r38 list --json` of an image of 1,000,000 stray blocks;
#   - `r38 extract` of images of 500,000 and 2,000,000 stray blocks;
#   - `r38 merge` of images of 5,000, 20,000 and 80,000 tiny files (a header, a data block of seven
#     bytes and an end block each), the report as text and as JSON, and of two reads of the
#     80,000;
#   - `r38 build` of a 16 MiB data file, with and without -v (which reads the image back);
#   - `r38 export` of a realistic image (2 GiB by default, at 8,000 Hz and 8 bits, about 1.2
#     bytes of audio per byte of image) and of one a quarter as long, to a file in the temporary
#     directory; when the disk is short of room for it, a smaller image is taken;
#   - `r38dec` of the large image, for reference.
# With R38_RECORDINGS=1 (or =only, which leaves out the cases above) it also reads recordings,
# which takes some minutes more:
#   - `r38 import` of a realistic tape of about 90 minutes (R38_TAPE_MINUTES), exported at 96 kHz
#     and 24 bits: a WAV file of about 1.5 GB;
#   - `r38 import` of 60 minutes (R38_ALTERNATING_MINUTES) at 44,100 Hz and 16 bits whose
#     samples alternate between +A and -A: a half-cycle in every sample, the most any recording
#     of that length can hold;
#   - `r38 list` and `r38 scope` of the 90-minute recording;
#   - `r38 import` (as text and as JSON), `r38 list` and `r38 scope` of 5 and 20 minutes
#     (R38_EMPTY_MINUTES) of empty data blocks exported at 20,000 baud and 192 kHz: about 19,000
#     blocks a minute, the most blocks a recording of that length can give the import to account
#     for.
#   When the disk is short of room for them, shorter recordings are taken, and the script says so.
# Prints, per command, the peak RSS (from the kernel's account of the finished process, through
# r38_cpu_time), the CPU seconds and the exit status, and after the table what the commands
# wrote to standard error. The inputs are generated in a temporary directory that is deleted at
# the end.
#
#   cmake --preset bench && cmake --build --preset bench && bench/memory.sh [IMAGE_MIB]
#   R38_RECORDINGS=only R38_VMEM_MIB=16384 bench/memory.sh
#
# R38_BIN names another build directory holding r38, r38dec and bench/ (build/bench by default).
# R38_VMEM_MIB, when set, caps each measured command's virtual memory (ulimit -v), so that a
# version that holds a whole recording cannot take all of the machine's memory; a command that
# reaches the cap fails, and its status says so.
set -euo pipefail
cd "$(dirname "$0")/.."
image_mib=${1:-2048}
bin=${R38_BIN:-$PWD/build/bench}
tools=${R38_TOOLS:-$PWD/build/bench}  # r38_make_tape and r38_cpu_time
for tool in "$bin/r38" "$bin/r38dec" "$tools/bench/r38_make_tape" "$tools/bench/r38_cpu_time"; do
  if [[ ! -x $tool ]]; then
    echo "memory.sh: $tool is missing; build the bench preset first:" >&2
    echo "  cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/r38-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
recordings=${R38_RECORDINGS:-0}
images=1
[[ $recordings == only ]] && images=0
free_mib() { echo $(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024)); }

if ((images)); then
  small_mib=$((image_mib / 4))
  # Room for both images, the stray-block image, the data file, their outputs and the larger WAV
  # (1.2 times its image), with a margin.
  free_mib=$(free_mib)
  export_mib=$image_mib
  while ((image_mib + small_mib + 3 * export_mib + 1024 > free_mib && export_mib > 64)); do
    export_mib=$((export_mib / 2))
  done
  echo "generating inputs in $work (${free_mib} MiB free; export of ${export_mib} MiB) ..."
  "$tools/bench/r38_make_tape" realistic "$image_mib" "$work/large.r38"
  "$tools/bench/r38_make_tape" realistic "$small_mib" "$work/small.r38"
  "$tools/bench/r38_make_tape" stray 1000000 "$work/stray.r38"
  "$tools/bench/r38_make_tape" stray 500000 "$work/stray-500k.r38"
  "$tools/bench/r38_make_tape" stray 2000000 "$work/stray-2m.r38"
  "$tools/bench/r38_make_tape" tiny 5000 "$work/tiny-5k.r38"
  "$tools/bench/r38_make_tape" tiny 20000 "$work/tiny-20k.r38"
  "$tools/bench/r38_make_tape" tiny 80000 "$work/tiny-80k.r38"
  ln -s tiny-80k.r38 "$work/tiny-80k-again.r38"  # a second read of the same tape
  "$tools/bench/r38_make_tape" data 16 "$work/DATA.TXT"
  if ((export_mib != image_mib)); then
    "$tools/bench/r38_make_tape" realistic "$export_mib" "$work/export.r38"
  else
    ln -s large.r38 "$work/export.r38"
  fi
  "$tools/bench/r38_make_tape" realistic "$((export_mib / 4))" "$work/export-small.r38"
fi

if [[ $recordings != 0 ]]; then
  tape_minutes=${R38_TAPE_MINUTES:-90}
  alternating_minutes=${R38_ALTERNATING_MINUTES:-60}
  empty_minutes=${R38_EMPTY_MINUTES:-20}
  # Room for the tape's image and WAV (96,000 3-byte samples a second: 16.5 MiB a minute) and
  # its imported image, the alternating WAV (5 MiB a minute) and its imported image (as large),
  # with a margin; both are shortened alike when the disk is short. The empty blocks take 22 MiB
  # a minute of WAV, 7 of image and 7 imported, for the long recording and the 5 minutes.
  free_mib=$(free_mib)
  while ((17 * tape_minutes + 11 * alternating_minutes + 36 * (empty_minutes + 5) + 1024 > \
    free_mib && tape_minutes > 4)); do
    tape_minutes=$((tape_minutes / 2)) alternating_minutes=$((alternating_minutes / 2))
    empty_minutes=$((empty_minutes > 10 ? empty_minutes / 2 : 5))
  done
  if ((tape_minutes != ${R38_TAPE_MINUTES:-90})); then
    echo "only ${free_mib} MiB free: recordings of ${tape_minutes} and ${alternating_minutes}" \
      "minutes rather than ${R38_TAPE_MINUTES:-90} and ${R38_ALTERNATING_MINUTES:-60}"
  fi
  echo "generating recordings in $work ..."
  # An image of 2 MiB plays for about 281 seconds.
  tape_mib=$(((tape_minutes * 120 + 140) / 281))
  ((tape_mib > 0)) || tape_mib=1
  "$tools/bench/r38_make_tape" realistic "$tape_mib" "$work/tape.r38"
  "$bin/r38" export "$work/tape.r38" -o "$work/tape.wav" --rate 96000 --bits 24 -q
  "$tools/bench/r38_make_tape" alternating "$((alternating_minutes * 60))" "$work/alternating.wav"
  # 100,000 empty data blocks play for 315 seconds at 20,000 baud.
  for minutes in 5 "$empty_minutes"; do
    "$tools/bench/r38_make_tape" stray "$((minutes * 100000 * 60 / 315))" "$work/empty.r38"
    "$bin/r38" export "$work/empty.r38" -o "$work/empty-$minutes.wav" --baud 20000 --rate 192000 -q
  done
  rm -f "$work/empty.r38"
  # The recordings' lengths, from their sizes (a 44-byte header, then the samples).
  tape_label=$(awk -v bytes="$(stat -c %s "$work/tape.wav")" \
    'BEGIN { printf "%.1f min at 96 kHz, 24-bit (%d MiB)", (bytes - 44) / 3 / 96000 / 60, bytes / 1048576 }')
  alternating_label="${alternating_minutes} min alternating, 44.1 kHz 16-bit"
fi

# measure LABEL COMMAND...: runs the command once in the work directory and prints its peak RSS
# in MiB, its CPU seconds and its exit status; keeps what it wrote to standard error for later.
measure() {
  local label=$1 result status=0
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  result=$(cd "$work/out" && if [[ -n ${R38_VMEM_MIB:-} ]]; then ulimit -v $((R38_VMEM_MIB * 1024)); fi &&
    "$tools/bench/r38_cpu_time" "$@" 2>"$work/stderr") || status=$?
  awk -v label="$label" -v status="$status" \
    '{ printf "| %-44s | %8.1f | %8.2f | %d |\n", label, $2 / 1024, $1, status }' <<<"$result"
  if [[ -s $work/stderr ]]; then
    awk -v label="$label" '{ print label ": " $0 }' "$work/stderr" >>"$work/messages"
  fi
  rm -rf "$work/out"
}

echo "| command | peak MiB | CPU s | status |"
echo "|---|---:|---:|---:|"
if ((images)); then
  measure "r38 scope, ${image_mib} MiB image" "$bin/r38" scope ../large.r38
  measure "r38 scope, ${small_mib} MiB image" "$bin/r38" scope ../small.r38
  measure "r38 list --json, 1,000,000 stray blocks" "$bin/r38" list --json ../stray.r38
  measure "r38 extract, 500,000 stray blocks" "$bin/r38" extract ../stray-500k.r38
  measure "r38 extract, 2,000,000 stray blocks" "$bin/r38" extract ../stray-2m.r38
  measure "r38 merge, 5,000 tiny files" "$bin/r38" merge ../tiny-5k.r38 -o merged.r38
  measure "r38 merge, 20,000 tiny files" "$bin/r38" merge ../tiny-20k.r38 -o merged.r38
  measure "r38 merge, 80,000 tiny files" "$bin/r38" merge ../tiny-80k.r38 -o merged.r38
  measure "r38 merge --json, 20,000 tiny files" "$bin/r38" merge --json ../tiny-20k.r38 -o merged.r38
  measure "r38 merge --json, 80,000 tiny files" "$bin/r38" merge --json ../tiny-80k.r38 -o merged.r38
  measure "r38 merge, two reads of 80,000 tiny files" \
    "$bin/r38" merge ../tiny-80k.r38 ../tiny-80k-again.r38 -o merged.r38
  measure "r38 merge --json, two reads of 80,000" \
    "$bin/r38" merge --json ../tiny-80k.r38 ../tiny-80k-again.r38 -o merged.r38
  measure "r38 build, 16 MiB data file" "$bin/r38" build -o built.r38 ../DATA.TXT
  measure "r38 build -v, 16 MiB data file" "$bin/r38" build -v -o built.r38 ../DATA.TXT
  measure "r38 export, ${export_mib} MiB image" \
    "$bin/r38" export ../export.r38 -o out.wav --rate 8000 --bits 8
  measure "r38 export, $((export_mib / 4)) MiB image" \
    "$bin/r38" export ../export-small.r38 -o out.wav --rate 8000 --bits 8
  measure "r38dec, ${image_mib} MiB image (reference)" "$bin/r38dec" ../large.r38
fi
if [[ $recordings != 0 ]]; then
  measure "r38 import, $tape_label" "$bin/r38" import ../tape.wav -o out.r38 -q
  measure "r38 import, $alternating_label" "$bin/r38" import ../alternating.wav -o out.r38 -q
  measure "r38 list, $tape_label" "$bin/r38" list ../tape.wav
  measure "r38 scope, $tape_label" "$bin/r38" scope ../tape.wav
  for minutes in 5 "$empty_minutes"; do
    label="$minutes min of empty blocks at 20,000 baud"
    measure "r38 import, $label" "$bin/r38" import "../empty-$minutes.wav" -o out.r38 -q
    measure "r38 import --json, $label" "$bin/r38" import --json "../empty-$minutes.wav" -o out.r38
    measure "r38 list, $label" "$bin/r38" list "../empty-$minutes.wav"
    measure "r38 scope, $label" "$bin/r38" scope "../empty-$minutes.wav"
  done
fi
if [[ -s $work/messages ]]; then
  echo
  echo "standard error:"
  cat "$work/messages"
fi
