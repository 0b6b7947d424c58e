# bash completion for r38dec
_r38dec() {
  local cur prev words cword
  _init_completion || return
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-v -pr -pn -d -t -h" -- "$cur"))
    return
  fi
  # An argument that begins with / is read as an option: images are offered by relative paths.
  _filedir '@(r38|R38)'
} &&
  complete -F _r38dec r38dec
