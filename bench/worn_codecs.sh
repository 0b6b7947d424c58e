#!/bin/sh
# How lossy codecs treat a tape recording: the sample tape exported, squeezed through MP3 and Ogg
# Vorbis at rates people rescue tapes with, decoded again and imported. Exploratory: needs lame
# and oggenc/oggdec (Debian packages lame and vorbis-tools), which the tests do not.
# Usage: bench/worn_codecs.sh BUILD_DIR (e.g. build/default)
set -eu
build=$(cd "${1:?name the build directory}" && pwd)
samples=$(cd "$(dirname "$0")/../samples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
"$build/r38" export "$samples/sample.r38" -o tape.wav --shape sine >/dev/null
report() {
  if out=$("$build/r38" import "$1" -o "$1.r38" -q 2>&1); then status=0; else status=$?; fi
  printf '%-14s status %s  %s\n' "$2" "$status" "$(printf '%s\n' "$out" | grep '^blocks' || printf '%s' "$out")"
}
report tape.wav "wav"
for rate in 64 56 48 32; do
  lame --quiet -b "$rate" tape.wav "mp3-$rate.mp3"
  lame --quiet --decode "mp3-$rate.mp3" "mp3-$rate.wav"
  report "mp3-$rate.wav" "mp3 ${rate}k"
done
for quality in 4 3 1 0; do
  oggenc --quiet -q "$quality" -o "ogg-$quality.ogg" tape.wav
  oggdec --quiet -o "ogg-$quality.wav" "ogg-$quality.ogg"
  report "ogg-$quality.wav" "vorbis q$quality"
done
