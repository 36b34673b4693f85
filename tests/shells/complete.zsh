# Completes a command line in a real interactive zsh, as TAB would, and prints what the
# completion system offered: one line per match, the match and what the listing shows for it
# (its description, where it has one), separated by a tab.
# Usage: zsh -f complete.zsh FUNCTION_DIR COMMAND_LINE
zmodload zsh/zpty || exit 3
capture=$(mktemp) setup=$(mktemp) errors=$(mktemp) || exit 3
trap 'rm -f $capture $setup $errors' EXIT

# Runs inside the interactive shell: the completion system with FUNCTION_DIR and only the
# system's core completion functions (all of them would make compinit take seconds), and a
# compadd that also writes down every match it adds. A marker line follows each completion.
core=(${(M)fpath:#*/Completion(|/Base)})
cat >$setup <<SETUP
PS1='> ' PS2= RPS1=
fpath=(${(q)1} ${(j: :)${(@q)core}})
autoload -Uz compinit && compinit -u -D
capture=${(q)capture}
# What completion writes on standard error would only reach the terminal; keep it.
exec 2>>${(q)errors}
SETUP
cat >>$setup <<'SETUP'
compadd() {
  if (( ${@[(I)-[OAD]*]} )); then builtin compadd "$@"; return; fi
  local -a found shown
  local at=${@[(i)-d]}
  (( at < $# )) && shown=("${(@P)${@[at+1]}}")
  builtin compadd -O found -D shown "$@"
  local i
  for (( i = 1; i <= $#found; i++ )); do
    print -r -- "$found[i]"$'\t'"${shown[i]:-$found[i]}" >>$capture
  done
  builtin compadd "$@"
}
_capture_done() { print -r -- '<done>' >>$capture }
comppostfuncs=(_capture_done)
print -r -- '<done>' >>$capture
SETUP

zpty shell 'zsh -f -i'
# Reads the shell's terminal output (so that it never blocks) until the marker appears.
await() {
  local junk
  for (( tries = 0; tries < 400; tries++ )); do
    while zpty -r -t shell junk; do :; done
    grep -q '^<done>$' $capture && return 0
    sleep 0.025
  done
  print -u2 "zsh did not finish: $(<$capture)"
  exit 4
}
zpty -w shell "source ${(q)setup}"
await
: >$capture
zpty -w -n shell "$2"$'\t'
await
grep -v '^<done>$' $capture
cat $errors >&2
zpty -d shell
