# bash completion for quillo-recorder: its commands forget, pause, resume and status, and the
# options of a recording run; nothing where a value is a number, a duration or a name.

_quillo_recorder() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  local words=
  if ((COMP_CWORD == 1)); then
    # A command stands first, alone; a recording run takes options only.
    words='forget pause resume status'
    [[ $cur == -* ]] && words='--max-size --max-entries --max-age --primary --no-keep --ignore-app --help'
  else
    case ${COMP_WORDS[1]} in
      forget)
        # --matching and --all stand alone after forget; entry numbers are yours to type.
        ((COMP_CWORD == 2)) && [[ $cur == -* ]] && words='--matching --all'
        ;;
      pause | resume | status | --help | -h) ;;
      *)
        case $prev in
          --max-size | --max-entries | --max-age | --ignore-app) return 0 ;;
        esac
        [[ $cur == -* ]] && words='--max-size --max-entries --max-age --primary --no-keep --ignore-app --help'
        ;;
    esac
  fi
  [[ $words ]] && mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}

complete -F _quillo_recorder quillo-recorder
