#!/usr/bin/env bash
# Compiles every C and C++ file of the macOS build with its unit tests, for arm64 and x86_64 Macs,
# with warnings as errors: CMake configures a macOS cross build with zig's clang
# (cmake/zig-macos.cmake), whose if(APPLE) branches choose the files, and each file is compiled
# with the very command that build gives it. The Objective-C++ files need Apple's SDK and are
# checked through GNUstep. Then the tool's objects (all but the test binary's, which would need
# GoogleTest built for macOS) are linked into one program against zig's libSystem and libc++: the
# only names it may leave undefined are SQLite's and utf8proc's (the SDK's and Homebrew's
# libraries, which do not exist here) and those that the build's Objective-C++ files define.
# Usage: scripts/macos_check.sh [BUILD_DIR_PREFIX]   (default build/macos; after scripts/deps.sh test)
# One line per file and target; exits non-zero when any file fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$root/build/macos}
jobs=$(nproc 2>/dev/null || echo 2)

failed=0
for target in aarch64-macos x86_64-macos; do
  dir=$prefix-${target%-macos}
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" --toolchain "$root/cmake/zig-macos.cmake" -DQUILLO_MAC_TARGET="$target" \
    -DQUILLO_WERROR=ON -DQUILLO_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir/configure.log" 2>&1 || {
    echo "FAIL  $target  configure:"
    sed 's/^/      /' "$dir/configure.log"
    exit 1
  }
  rm -rf "$dir/check"
  mkdir -p "$dir/check"
  # One shell script per file: its directory, the object's, and the compile command.
  python3 - "$dir" <<'PY'
import json, os, shlex, sys
dir = sys.argv[1]
for n, entry in enumerate(json.load(open(os.path.join(dir, "compile_commands.json")))):
    if entry["file"].endswith((".mm", ".m")):
        with open(os.path.join(dir, "check", "objective-c"), "a") as listed:
            print(entry["file"], file=listed)
        continue
    words = shlex.split(entry["command"])
    output = os.path.join(entry["directory"], words[words.index("-o") + 1])
    with open(os.path.join(dir, "check", "%03d.sh" % n), "w") as script:
        script.write("# %s\ncd %s && mkdir -p %s && exec %s\n" % (entry["file"], shlex.quote(entry["directory"]),
                     shlex.quote(os.path.dirname(output)), entry["command"]))
    if "/CMakeFiles/quillo_tests.dir/" not in output:
        with open(os.path.join(dir, "check", "objects"), "a") as listed:
            print(output, file=listed)
PY
  compiled=yes
  scripts=("$dir"/check/*.sh)
  [ -e "${scripts[0]}" ] || { echo "FAIL  $target: no C or C++ file in the macOS build"; exit 1; }
  printf '%s\n' "${scripts[@]}" | xargs -P "$jobs" -I{} sh -c 'sh "$1" >"$1.log" 2>&1; echo $? >"$1.status"' _ {}
  for script in "${scripts[@]}"; do
    file=$(sed -n '1s/^# //p' "$script")
    if [ "$(cat "$script.status")" = 0 ]; then
      echo "ok    $target  ${file#"$root"/}"
    else
      echo "FAIL  $target  ${file#"$root"/}"
      sed 's/^/      /' "$script.log"
      compiled=no
    fi
  done
  [ $compiled = yes ] || { failed=1; continue; }

  # zig 0.11.0's linker names each undefined symbol on a line of its own, and where it was first
  # referenced on the next; any other line is another fault (a name defined twice, say).
  mapfile -t objects <"$dir/check/objects"
  if "$root/build/tools/zig/bin/$target-c++" "${objects[@]}" -o "$dir/check/program" >"$dir/check/link.log" 2>&1; then
    echo "ok    $target  link of the tool: every name defined"
    continue
  fi
  mapfile -t undefined < <(sed -n "s/^error(link): undefined reference to symbol '\(.*\)'$/\1/p" "$dir/check/link.log")
  if [ ${#undefined[@]} -eq 0 ] || grep -qv -e "^error(link): undefined reference to symbol '" \
    -e "^error(link):   first referenced in '" -e '^error: UndefinedSymbolReference$' "$dir/check/link.log"; then
    echo "FAIL  $target  link of the tool:"
    sed 's/^/      /' "$dir/check/link.log"
    failed=1
    continue
  fi
  libraries=0
  elsewhere=""
  linked=yes
  for symbol in "${undefined[@]}"; do
    case $symbol in
      _sqlite3_* | _utf8proc_*) libraries=$((libraries + 1)); continue ;;
    esac
    # A name counts as the Objective-C++ files' when one of them defines it: a line at the top
    # level (unindented, as this code writes every definition) that has its qualified name, or
    # its last part, followed by its parameters. A variable, or a call alone, does not count.
    name=$(llvm-cxxfilt --strip-underscore "$symbol")
    qualified=${name%%(*}
    if [ -s "$dir/check/objective-c" ] && xargs -d '\n' grep -hF -e "$qualified(" -e "${qualified##*::}(" \
      <"$dir/check/objective-c" | grep -q '^[^[:space:]/#]'; then
      elsewhere+="${elsewhere:+; }$name"
    else
      echo "FAIL  $target  link of the tool: $name ($symbol) is defined by none of the files of the macOS build"
      linked=no
      failed=1
    fi
  done
  if [ $linked = yes ]; then
    echo "ok    $target  link of the tool: left to the Mac's libraries, $libraries names of SQLite and utf8proc;" \
      "to the Objective-C++ files: $elsewhere"
  fi
done
exit $failed
