# bash completion for quillo-cli: the commands, -n and --json, and for `copy` the numbers of the
# newest entries, read from `quillo-cli history` when you press TAB.

# Offers the numbers of the 100 newest entries that start with $1. While several are left, each
# is shown with its preview, one to a line; a single match is reduced to its bare number.
_quillo_cli_entries() {
  local number date app preview width=$((${COLUMNS:-80} - 2))
  local -a numbers=() rows=()
  while IFS=$'\t' read -r number date app preview; do
    [[ $number == "$1"* ]] || continue
    numbers+=("$number")
    preview="$number  ${preview//$'\t'/ }"
    printf -v preview '%-*s' "$width" "${preview:0:width}"
    rows+=("$preview")
  done < <(command quillo-cli history -n 100 2>/dev/null)
  if ((${#numbers[@]} == 1)); then
    COMPREPLY=("${numbers[0]}")
  else
    COMPREPLY=("${rows[@]}")
    compopt -o nosort 2>/dev/null
  fi
}

_quillo_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  [[ $prev == -n ]] && return 0

  # Options may stand anywhere, so the command is the first word that is neither an option nor
  # the value of -n; the words after it that are neither are its arguments.
  local command= i
  local -a operands=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -n) ((i++)) ;;
      --json) ;;
      *)
        if [[ $command ]]; then operands+=("${COMP_WORDS[i]}"); else command=${COMP_WORDS[i]}; fi
        ;;
    esac
  done

  local words
  case $command in
    '') words='latest history search copy add help' ;;
    latest) words='--json' ;;
    history) words='-n --json' ;;
    search) words='-n --json' ;;
    copy)
      if ((${#operands[@]} == 0)) && [[ $cur != -* ]]; then
        _quillo_cli_entries "$cur"
      fi
      return 0
      ;;
    *) return 0 ;;
  esac
  [[ $cur == -* ]] && words='-n --json --help'
  [[ $command == search && ${#operands[@]} -eq 0 && $cur != -* ]] && return 0  # the query is yours
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _quillo_cli quillo-cli
