#!/usr/bin/env bash
# Sets everything up and runs the whole test suite twice: in a normal build, which also builds
# the macOS files against GNUstep and runs the end-to-end tests on them, and in an
# address + undefined-behaviour sanitizer build; then compiles the C and C++ files of the macOS
# build and its unit tests for both Macs and links the tool's (scripts/macos_check.sh), checks
# the Homebrew formula's syntax, and gives each fuzz target a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)
for variant in release sanitize; do
  dir=build/$variant
  # The tests are always built here, whatever an earlier configure of the same tree chose.
  flags=(-DQUILLO_TESTS=ON -DQUILLO_WERROR=ON -DQUILLO_GNUSTEP=ON)
  [ "$variant" = sanitize ] && flags+=(-DQUILLO_SANITIZE=ON -DQUILLO_GNUSTEP=OFF -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant build)"
  # A run that finds no test fails instead of passing quietly.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
done

echo "== macOS build, compiled for arm64 and x86_64"
scripts/macos_check.sh
# Only a Mac can run the Homebrew formula (.github/workflows/macos.yml); here its syntax is checked.
ruby -c packaging/homebrew/quillo-cli.rb

echo "== fuzz smoke"
scripts/fuzz.sh 30
