#!/usr/bin/env bash
# Start-up time of the GNUstep build (the macOS files on Linux): `--help` and `history` on the
# demo history, the median of 21 runs of each, for one or more builds of quillo-cli-gnustep,
# run in turn so that the machine's load falls on all alike.
# Usage: bench/gnustep_startup.sh BINARY [BINARY...]
#   e.g. bench/gnustep_startup.sh old/quillo-cli-gnustep build/release/quillo-cli-gnustep
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: bench/gnustep_startup.sh BINARY [BINARY...]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# GNUstep finds the user's Library in its configuration file; the history is below it.
printf 'GNUSTEP_USER_DIR_LIBRARY="%s/Library"\nGNUSTEP_USER_DEFAULTS_DIR="%s/Defaults"\n' "$work" "$work" >"$work/GNUstep.conf"
"$root/scripts/make-demo-history.sh" "$work/Library/ApplicationSupport" >/dev/null
# Rounds that run every build in turn, as bench/paired.py does; GNUstep sees only this history.
python=$(command -v python3)
for command in --help history; do
  runs=()
  for binary in "$@"; do runs+=("$binary $command"); done
  read -r -a medians <<<"$(env -i PATH=/usr/bin:/bin HOME="$work" TEMP="$work" TZ=UTC \
    GNUSTEP_CONFIG_FILE="$work/GNUstep.conf" "$python" "$root/bench/paired.py" 21 "${runs[@]}")"
  for i in $(seq 0 $(($# - 1))); do
    printf '%7.1f ms  %-8s  %s\n' "$(echo "${medians[$i]} * 1000" | bc -l)" "$command" "${runs[$i]% *}"
  done
done
