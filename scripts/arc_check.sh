#!/usr/bin/env bash
# Compiles the macOS files (every .mm below quillo_cli/) with ARC on, as a Mac builds them, but
# against GNUstep's headers: their ARC branches are otherwise never compiled off a Mac.
# Usage: scripts/arc_check.sh OUT_DIR [FILE.mm...]
#   OUT_DIR holds the patched runtime header below; FILEs, when given, are checked instead of the
#   repository's own (a scratch copy, to see that a fault is caught).
# One line per file; exits non-zero when any file fails.
set -euo pipefail
out=${1:?usage: arc_check.sh OUT_DIR [FILE.mm...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -gt 0 ]; then
  files=("$@")
else
  # The GNUstep shims (gnustep_*.mm) are left out: a Mac never compiles them, and the GNUstep
  # build always does so without ARC, since GCC's runtime has none.
  mapfile -t files < <(find "$root/quillo_cli" -name '*.mm' ! -name 'gnustep_*' | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "no .mm files found" >&2; exit 1; }

gnustep_headers=$(gnustep-config --variable=GNUSTEP_SYSTEM_HEADERS)
gcc_headers=$(g++ -print-file-name=include)

# ARC needs a runtime that has it, so clang is told the GNUstep runtime's; the headers are still
# GCC's. Clang then treats id as its own opaque type and refuses the one place there that reads
# an object's class through it, in objc/runtime.h: a copy with that line cast goes first on the
# include path (and includes its neighbours by their full names, since it is no longer beside them).
mkdir -p "$out/include/objc"
sed -e 's|return object->class_pointer;|return ((__bridge struct objc_object*)object)->class_pointer;|' \
    -e 's|#include "objc.h"|#include <objc/objc.h>|' \
    -e 's|#include "objc-decls.h"|#include <objc/objc-decls.h>|' \
    "$gcc_headers/objc/runtime.h" > "$out/include/objc/runtime.h.new"
if ! grep -q '__bridge struct objc_object' "$out/include/objc/runtime.h.new"; then
  echo "GCC's objc/runtime.h has changed: the line to patch is not in $gcc_headers/objc/runtime.h" >&2
  exit 1
fi
mv "$out/include/objc/runtime.h.new" "$out/include/objc/runtime.h"

flags=(-fsyntax-only -x objective-c++ -std=c++20 -Wall -Wextra -Werror
  -fobjc-arc -fobjc-runtime=gnustep-2.0 -fobjc-exceptions
  -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1 -D_NATIVE_OBJC_EXCEPTIONS
  -I "$out/include" -isystem "$gnustep_headers" -idirafter "$gcc_headers"
  -I "$root")
# Every shim header goes into every file, as the GNUstep build puts each one before the files
# that need it: they only declare what GNUstep lacks and macOS has.
while IFS= read -r header; do
  flags+=(-include "$header")
done < <(find "$root/quillo_cli" -name 'gnustep_*.h' | sort)

failed=0
for file in "${files[@]}"; do
  if log=$(clang++ "${flags[@]}" "$file" 2>&1); then
    echo "ok    ${file#"$root"/}"
  else
    echo "FAIL  ${file#"$root"/}"
    printf '%s\n' "$log" | sed 's/^/      /'
    failed=1
  fi
done
exit $failed
