#!/usr/bin/env bash
# Sets everything up, builds quillo-cli and shows it at work on a sample history in a
# throwaway data directory (your own history is not touched).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
# A build tree of its own: the test script's trees are configured with the tests in them.
cmake -S . -B build/demo >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
scripts/make-demo-history.sh "$data" >/dev/null
export XDG_DATA_HOME=$data
cli=build/demo/quillo-cli
show() {
  printf '\n$ quillo-cli %s\n' "$*"
  "$cli" "$@"
}
show history
show search todo
show latest
echo "Bonjour from the terminal" | "$cli" add && printf '\n$ echo "Bonjour from the terminal" | quillo-cli add\n'
show history -n 2 --json
