#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a while; fails when
# any of them finds a crash, a sanitizer report or a failed check.
# Usage: scripts/fuzz.sh [seconds-per-target]   (30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

# Target and its largest input, as each target caps it.
targets=(arguments:1024 text:4096 preview:4096 json:4096)

dir=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DQUILLO_FUZZ=ON -DQUILLO_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]/%:*/_fuzz}"

failed=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  work=$dir/corpus-in-use/$name  # grows during the run; thrown away before the next
  rm -rf "$work"
  mkdir -p "$work" "$dir/artifacts"
  echo "== fuzzing $name for ${seconds}s"
  if ! "$dir/${name}_fuzz" -max_total_time="$seconds" -max_len="${entry#*:}" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" \
      "$work" "fuzz/corpus/$name" 2>"$dir/$name.log"; then
    tail -n 40 "$dir/$name.log" >&2
    failed+=("$name")
  fi
  grep -E '^stat::number_of_executed_units' "$dir/$name.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found a crash in: ${failed[*]} (inputs in $dir/artifacts)" >&2
  exit 1
fi
