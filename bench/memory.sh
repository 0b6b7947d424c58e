#!/usr/bin/env bash
# Peak resident memory of the r38 commands that read or write tape images, on inputs large
# enough that anything held whole would show:
#   - `r38 scope` of a realistic image (2 GiB by default) and of one a quarter as long;
#   - `r38 list --json` of an image of 1,000,000 stray blocks;
#   - `r38 build` of a 16 MiB data file;
#   - `r38 export` of a realistic image (2 GiB by default, at 8,000 Hz and 8 bits, about 1.2
#     bytes of audio per byte of image) and of one a quarter as long, to a file in the temporary
#     directory; when the disk is short of room for it, a smaller image is taken;
#   - `r38dec` of the large image, for reference.
# Prints, per command, the peak RSS (from the kernel's account of the finished process, through
# r38_cpu_time), the CPU seconds and the exit status. The inputs are generated in a temporary
# directory that is deleted at the end.
#
#   cmake --preset bench && cmake --build --preset bench && bench/memory.sh [IMAGE_MIB]
#
# R38_BIN names another build directory holding r38, r38dec and bench/ (build/bench by default).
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
small_mib=$((image_mib / 4))
# Room for both images, the stray-block image, the data file, their outputs and the larger WAV
# (1.2 times its image), with a margin.
free_mib=$(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') / 1024))
export_mib=$image_mib
while ((image_mib + small_mib + 3 * export_mib + 1024 > free_mib && export_mib > 64)); do
  export_mib=$((export_mib / 2))
done
echo "generating inputs in $work (${free_mib} MiB free; export of ${export_mib} MiB) ..."
"$tools/bench/r38_make_tape" realistic "$image_mib" "$work/large.r38"
"$tools/bench/r38_make_tape" realistic "$small_mib" "$work/small.r38"
"$tools/bench/r38_make_tape" stray 1000000 "$work/stray.r38"
"$tools/bench/r38_make_tape" data 16 "$work/DATA.TXT"
if ((export_mib != image_mib)); then
  "$tools/bench/r38_make_tape" realistic "$export_mib" "$work/export.r38"
else
  ln -s large.r38 "$work/export.r38"
fi
"$tools/bench/r38_make_tape" realistic "$((export_mib / 4))" "$work/export-small.r38"

# measure LABEL COMMAND...: runs the command once in the work directory and prints its peak RSS
# in MiB, its CPU seconds and its exit status.
measure() {
  local label=$1 result status=0
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  result=$(cd "$work/out" && "$tools/bench/r38_cpu_time" "$@") || status=$?
  awk -v label="$label" -v status="$status" \
    '{ printf "| %-44s | %8.1f | %8.2f | %d |\n", label, $2 / 1024, $1, status }' <<<"$result"
  rm -rf "$work/out"
}

echo "| command | peak MiB | CPU s | status |"
echo "|---|---:|---:|---:|"
measure "r38 scope, ${image_mib} MiB image" "$bin/r38" scope ../large.r38
measure "r38 scope, ${small_mib} MiB image" "$bin/r38" scope ../small.r38
measure "r38 list --json, 1,000,000 stray blocks" "$bin/r38" list --json ../stray.r38
measure "r38 build, 16 MiB data file" "$bin/r38" build -o built.r38 ../DATA.TXT
measure "r38 export, ${export_mib} MiB image" \
  "$bin/r38" export ../export.r38 -o out.wav --rate 8000 --bits 8
measure "r38 export, $((export_mib / 4)) MiB image" \
  "$bin/r38" export ../export-small.r38 -o out.wav --rate 8000 --bits 8
measure "r38dec, ${image_mib} MiB image (reference)" "$bin/r38dec" ../large.r38
