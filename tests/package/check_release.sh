#!/usr/bin/env bash
# Checks what a release ships, from a finished build folder: the manual pages render without
# warnings, an installed tree lets another project link the decoder with find_package(r38), and
# the Debian package holds the tools, pages, completions and library, with its dependencies.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The pages render without warnings, from the build and straight from the tree, and name the
# version of the tools.
tool_version=$("$build_dir/r38" --version)
for page in "$build_dir"/man/r38dec.1 "$build_dir"/man/r38.1 "$source_dir"/man/r38dec.1 \
  "$source_dir"/man/r38.1; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "manual page $page has warnings:"
    echo "$warnings"
    exit 1
  fi
  grep -q "^\.TH .* \"$tool_version\" " "$page" || { echo "$page does not name $tool_version"; exit 1; }
done

# Completion: the scripts parse, and bash completes as a user types: a subcommand, any recording
# as a tape whatever its format, r38dec's options and its images.
for tool in r38 r38dec; do
  bash -n "$source_dir/completions/$tool.bash"
  if command -v zsh >/dev/null; then zsh -n "$source_dir/completions/_$tool"; fi
done
if [ -f /usr/share/bash-completion/bash_completion ]; then
  mkdir "$work/files" && touch "$work/files/"{tape.r38,song.mp3,side.ogg,take.au}
  complete_line() {
    (cd "$work/files" && bash -c 'source /usr/share/bash-completion/bash_completion
      source "$1"; source "$2"; shift 2
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      "_$1"; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
      _ "$source_dir/completions/r38.bash" "$source_dir/completions/r38dec.bash" "$@")
  }
  expect_completion() {
    local want=$1; shift
    local got; got=$(complete_line "$@")
    [ "$got" = "$want" ] || { echo "bash completes '$*' as '$got', not '$want'"; exit 1; }
  }
  expect_completion "list " r38 li
  expect_completion "side.ogg song.mp3 take.au tape.r38 " r38 scope ""
  expect_completion "-pn -pr " r38dec -p
  expect_completion "tape.r38 " r38dec ""
fi

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
# zsh finds both completions once the prefix's site-functions is on fpath, as the README says.
if command -v zsh >/dev/null; then
  found=$(zsh -f -c 'fpath=("$1"/share/zsh/site-functions $fpath); autoload -Uz compinit
    compinit -u -D; print -r -- ${_comps[r38]} ${_comps[r38dec]}' _ "$work/prefix")
  [ "$found" = "_r38 _r38dec" ] || { echo "zsh finds '$found' after an install"; exit 1; }
fi
cmake -S "$source_dir/tests/package/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
(cd "$work" && "$work/consumer/consumer" "$source_dir/samples/sample.r38") > "$work/listing"
grep -q "HELLO" "$work/listing" || { echo "consumer did not list the sample tape"; exit 1; }

(cd "$build_dir" && rm -f r38_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/r38_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for pattern in '^./usr/bin/r38dec$' '^./usr/bin/r38$' \
  '^./usr/share/man/man1/r38dec.1.gz$' '^./usr/share/man/man1/r38.1.gz$' \
  '^./usr/share/bash-completion/completions/r38$' '^./usr/share/zsh/vendor-completions/_r38$' \
  '^./usr/share/bash-completion/completions/r38dec$' \
  '^./usr/share/zsh/vendor-completions/_r38dec$' '^./usr/share/doc/r38/copyright$' \
  '^./usr/lib/.*cmake/r38/r38Config.cmake$' '^./usr/lib/.*libr38core.a$' \
  '^./usr/include/r38/decode/tape_decoder.h$'; do
  grep -Eq "$pattern" <<<"$contents" || { echo "missing from $deb: $pattern"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libsndfile1; do
  grep -q "$library" <<<"$depends" || { echo "Depends lacks $library: $depends"; exit 1; }
done
dpkg-deb -x "$deb" "$work/deb"
cmp -s "$work/deb/usr/share/doc/r38/copyright" "$source_dir/LICENSE" ||
  { echo "the package's copyright file is not the LICENSE"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
[ "$tool_version" = "r38 $version" ] || { echo "versions differ: $tool_version, package $version"; exit 1; }
echo "$(basename "$deb"): Depends: $depends"
