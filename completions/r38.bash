# bash completion for r38
_r38() {
  local cur prev words cword
  _init_completion || return

  local commands="build list extract import export scope merge help"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  local command=${words[1]} options
  case $command in
    build) options="-o --output -N --name -t --type -l --load -e --exec -p --phase --pad-blanks -q --quiet -v --verbose -h --help" ;;
    list) options="-p --phase --json --channel --hysteresis --repair -q --quiet -v --verbose -h --help" ;;
    extract) options="-C --directory -n --no-clobber --tape-directories -p --phase --channel --hysteresis --repair -q --quiet -v --verbose -h --help" ;;
    import) options="-o --output -C --directory -n --no-clobber -p --phase --json --channel --hysteresis --repair -q --quiet -v --verbose -h --help" ;;
    export) options="-o --output --rate --baud --shape --bits --format -p --phase -q --quiet -v --verbose -h --help" ;;
    scope) options="--svg --html --panel -p --phase --json --channel --hysteresis --repair -q --quiet -v --verbose -h --help" ;;
    merge) options="-o --output -p --phase --json --channel --hysteresis --repair -q --quiet -v --verbose -h --help" ;;
    *) return ;;
  esac

  case $prev in
    -p | --phase | --polarity)
      case $command in
        build | export) COMPREPLY=($(compgen -W "normal reverse" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "auto normal reverse" -- "$cur")) ;;
      esac
      return ;;
    -t | --type) COMPREPLY=($(compgen -W "bas iba txt bin auto" -- "$cur")); return ;;
    --shape) COMPREPLY=($(compgen -W "square sine" -- "$cur")); return ;;
    --bits) COMPREPLY=($(compgen -W "8 16 24 32 float" -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "wav rf64 w64 flac aiff au caf ogg opus mp3" -- "$cur")); return ;;
    -C | --directory) _filedir -d; return ;;
    -o | --output | --svg | --html) _filedir; return ;;
    -N | --name | -l | --load | -e | --exec | --rate | --baud | --channel | --hysteresis) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $command in
    build) _filedir ;;
    # A tape is an image or a recording in any format the sound file library reads, told apart
    # by content: every file is offered.
    list | extract | scope | import | merge) _filedir ;;
    export) _filedir '@(r38|R38)' ;;
  esac
} &&
  complete -F _r38 r38
