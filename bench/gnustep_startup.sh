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
python3 - "$work" "$@" <<'PY'
import os, statistics, subprocess, sys, time
work, binaries = sys.argv[1], sys.argv[2:]
env = {"PATH": "/usr/bin:/bin", "HOME": work, "TEMP": work, "TZ": "UTC",
       "GNUSTEP_CONFIG_FILE": work + "/GNUstep.conf"}
commands = [["--help"], ["history"]]
times = {(b, " ".join(c)): [] for b in binaries for c in commands}
for _ in range(21):
    for command in commands:
        for binary in binaries:
            start = time.perf_counter()
            subprocess.run([binary] + command, env=env, stdout=subprocess.DEVNULL, check=True)
            times[(binary, " ".join(command))].append(time.perf_counter() - start)
for (binary, command), runs in times.items():
    print(f"{statistics.median(runs) * 1000:7.1f} ms  {command:8}  {binary}")
PY
