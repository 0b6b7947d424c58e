#!/bin/sh
# How often the import calls a wrong block good (see bench/trust_bench.cpp), with the recording
# that showed one beside the repository, in ../shared/repro, where it is there.
# Usage: bench/trust.sh BUILD_DIR [--tapes N | --quick] [--first I] [--save DIR]
#   e.g. cmake --preset bench && cmake --build --preset bench --target r38_trust_bench &&
#        bench/trust.sh build/bench
set -eu
build=${1:?name the build directory (e.g. build/bench)}
shift
repro=$(dirname "$0")/../../shared/repro
if [ -f "$repro/timing-glitches.wav" ] && [ -f "$repro/timing-glitches.PROGRAM.BAS" ]; then
  set -- --repro "$repro/timing-glitches.wav" "$repro/timing-glitches.PROGRAM.BAS" "$@"
else
  echo "trust.sh: no $repro/timing-glitches.wav; run without it" >&2
fi
exec "$build/bench/r38_trust_bench" "$@"
