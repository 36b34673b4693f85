#!/usr/bin/env bash
# Times quillo-cli against what SQLite itself costs (bench/limit.c, the same statements with no
# rendering) and against the sqlite3 shell, case by case, side by side in one run.
# Usage: bench/run.sh [ROWS] [reads|writes|json|all]   (default 1000000 rows and all cases; the
# histories are cached in build/bench-data)
# json: the JSON and list dumps in paired runs, in instructions (callgrind, a 100,000-row
# history) and in peak memory; with BEFORE=<git revision>, that revision's quillo-cli is built
# and measured beside this one in the same runs.
# Needs hyperfine, the sqlite3 shell, GNU time, python3, valgrind; Xvfb and xclip for the copy
# cases.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000000}
part=${2:-all}
runs=${RUNS:-10}

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUILLO_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
bin=$PWD/build/bench
data=$PWD/build/bench-data
mkdir -p "$data/$rows/Quillo" "$data/add/Quillo"
db=$data/$rows/Quillo/history.sqlite
[ -f "$db" ] || { echo "making a history of $rows rows" >&2; "$bin/make_history" "$db" "$rows" 42; }
small=$data/small.sqlite  # add runs on fresh copies of a 100k-row history
[ -f "$small" ] || "$bin/make_history" "$small" 100000 43
text() { (set +o pipefail; head -c "$1" /dev/urandom | base64 -w 100 | head -c "$1"); }  # $1 bytes of text
text $((1 << 20)) >"$data/1mb.txt"
for i in $(seq 100); do cat "$data/1mb.txt"; done >"$data/100mb.txt"
cat "$db" >/dev/null  # warm the page cache

export XDG_DATA_HOME=$data/$rows
select="SELECT text, date, appName, bundleID, rtf, html FROM items"
results=$(mktemp -d)
trap 'rm -rf "$results"; [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true' EXIT

# case name, tool command, limit command, sqlite3 command (or -), target ratio to the limit
cases=(
  "latest|$bin/quillo-cli latest|$bin/limit $db recent 1|-|1.1"
  "history|$bin/quillo-cli history|$bin/limit $db recent 20|sqlite3 -readonly $db '$select ORDER BY date DESC LIMIT 20'|1.1"
  "history -n -1|$bin/quillo-cli history -n -1|$bin/limit $db recent -1|sqlite3 -readonly $db '$select ORDER BY date DESC LIMIT -1'|1.4"
  "(floor) limit holding its output, recent -1|$bin/limit $db recent-held -1|$bin/limit $db recent -1|-|-"
  "history -n -1 --json|$bin/quillo-cli history -n -1 --json|$bin/limit $db recent -1|sqlite3 -json -readonly $db '$select ORDER BY date DESC LIMIT -1'|1.2"
  "search the|$bin/quillo-cli search the|$bin/limit $db search %the% 20|-|1.1"
  "search quixotic|$bin/quillo-cli search quixotic|$bin/limit $db search %quixotic% 20|-|1.1"
  "search zürich|$bin/quillo-cli search zürich|$bin/limit $db search %zürich% 20|-|1.1"
  "search the -n -1|$bin/quillo-cli search the -n -1|$bin/limit $db search %the% -1|-|1.4"
  "(floor) limit holding its output, search %the% -1|$bin/limit $db search-held %the% -1|$bin/limit $db search %the% -1|-|-"
  "search the -n -1 --json|$bin/quillo-cli search the -n -1 --json|$bin/limit $db search %the% -1|-|1.2"
)
medians() {  # hyperfine's JSON export: the median of each command, in seconds
  python3 -c 'import json,sys; print(" ".join("%.6f" % r["median"] for r in json.load(open(sys.argv[1]))["results"]))' "$1"
}
measure() {  # name, commands...: the medians, one per command
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$results/$1.json" "${@:2}" >/dev/null 2>&1
  medians "$results/$1.json"
}
row() {  # name, tool, limit, shell or -, target
  printf '| %s | %.1f | %.1f | %.2fx | %s | %s |\n' "$1" "$(echo "$2 * 1000" | bc -l)" "$(echo "$3 * 1000" | bc -l)" \
    "$(echo "$2 / $3" | bc -l)" "$([ "$4" = - ] && echo - || printf '%.1f ms (%.2fx)' "$(echo "$4 * 1000" | bc -l)" "$(echo "$2 / $4" | bc -l)")" "$5"
}

if [ "$part" = reads ] || [ "$part" = all ]; then
  echo "| case ($rows rows) | quillo-cli ms | limit ms | ratio | sqlite3 shell | target |"
  echo "|---|---|---|---|---|---|"
else
  cases=()
fi
for entry in "${cases[@]}"; do
  IFS='|' read -r name tool limit shell target <<<"$entry"
  if [ "$shell" = - ]; then
    read -r t l <<<"$(measure "${name// /_}" "$tool" "$limit")"; s=-
  else
    read -r t l s <<<"$(measure "${name// /_}" "$tool" "$limit" "$shell")"
  fi
  row "$name" "$t" "$l" "$s" "$([ "$target" = - ] && echo - || echo "≤ ${target}x")"
done

if [ "$part" = json ] || [ "$part" = all ]; then
  before=
  if [ -n "${BEFORE:-}" ]; then
    rm -rf build/bench-before/src && mkdir -p build/bench-before/src
    git archive "$BEFORE" | tar -x -C build/bench-before/src
    cmake -S build/bench-before/src -B build/bench-before/build -DCMAKE_BUILD_TYPE=Release -DQUILLO_GNUSTEP=OFF >/dev/null
    cmake --build build/bench-before/build -j "$(nproc)" --target quillo-cli >/dev/null
    before=$PWD/build/bench-before/build/quillo-cli
  fi
  dumps=(
    "history -n -1 --json|recent -1|1.2|1.5"
    "search the -n -1 --json|search %the% -1|1.2|1.5"
    "history -n -1|recent -1|1.4|1.4"
  )
  ratio() { echo "$1 / $2" | bc -l; }
  echo
  echo "| case | before | now | limit | before / limit | now / limit | target |"
  echo "|---|---|---|---|---|---|---|"
  for dump in "${dumps[@]}"; do  # wall time on $rows rows, paired rounds
    IFS='|' read -r args limitArgs wallTarget _ <<<"$dump"
    if [ -n "$before" ]; then
      read -r b t l rb rt _ <<<"$(python3 bench/paired.py "$runs" "$before $args" "$bin/quillo-cli $args" "$bin/limit $db $limitArgs")"
      printf '| %s, %s rows, median of %s paired runs | %.2f s | %.2f s | %.2f s | %.2fx | %.2fx | ≤ %sx |\n' \
        "$args" "$rows" "$runs" "$b" "$t" "$l" "$rb" "$rt" "$wallTarget"
    else
      read -r t l rt _ <<<"$(python3 bench/paired.py "$runs" "$bin/quillo-cli $args" "$bin/limit $db $limitArgs")"
      printf '| %s, %s rows, median of %s paired runs | - | %.2f s | %.2f s | - | %.2fx | ≤ %sx |\n' \
        "$args" "$rows" "$runs" "$t" "$l" "$rt" "$wallTarget"
    fi
  done
  # What holding a whole output costs by itself: the limit program holding its own.
  for held in "recent-held -1|recent -1" "search-held %the% -1|search %the% -1"; do
    IFS='|' read -r heldArgs limitArgs <<<"$held"
    read -r h l rh _ <<<"$(python3 bench/paired.py "$runs" "$bin/limit $db $heldArgs" "$bin/limit $db $limitArgs")"
    printf '| (floor) limit %s, which holds its output | - | %.2f s | %.2f s | - | %.2fx | - |\n' "$heldArgs" "$h" "$l" "$rh"
  done
  instructions() {  # a command's instructions, counted by callgrind
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  mkdir -p "$data/small/Quillo"
  cp "$small" "$data/small/Quillo/history.sqlite"
  for dump in "${dumps[@]}"; do  # instructions on the 100,000-row history
    IFS='|' read -r args limitArgs _ target <<<"$dump"
    t=$(XDG_DATA_HOME=$data/small instructions "$bin/quillo-cli" $args)
    l=$(instructions "$bin/limit" "$small" $limitArgs)
    b=$([ -n "$before" ] && XDG_DATA_HOME=$data/small instructions "$before" $args || echo 0)
    printf '| %s, 100000 rows, instructions | %s | %.0f M | %.0f M | %s | %.2fx | ≤ %sx |\n' "$args" \
      "$([ -n "$before" ] && printf '%.0f M' "$(ratio "$b" 1000000)" || echo -)" "$(ratio "$t" 1000000)" "$(ratio "$l" 1000000)" \
      "$([ -n "$before" ] && printf '%.2fx' "$(ratio "$b" "$l")" || echo -)" "$(ratio "$t" "$l")" "$target"
  done
  # Peak memory of a full JSON dump, against the size of the document it prints.
  document=$("$bin/quillo-cli" history -n -1 --json | wc -c)
  peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1; }
  t=$(peak "$bin/quillo-cli" history -n -1 --json)
  b=$([ -n "$before" ] && peak "$before" history -n -1 --json || echo 0)
  printf '| history -n -1 --json, %s rows, peak memory | %s | %.0f MB | document %.0f MB | | | ≤ %.0f MB |\n' "$rows" \
    "$([ -n "$before" ] && printf '%.0f MB' "$(ratio "$b" 1024)" || echo -)" "$(ratio "$t" 1024)" \
    "$(ratio "$document" 1048576)" "$(ratio "($document + 20971520)" 1048576)"
fi

[ "$part" = reads ] || [ "$part" = json ] && exit 0
# add: fresh copies of the 100k history for every run (through sh, for the redirection).
export XDG_DATA_HOME=$data/add
copy="cp $small $data/add/Quillo/history.sqlite"
for size in 1mb 100mb; do
  hyperfine --warmup 1 --runs "$runs" --prepare "$copy" --export-json "$results/add.json" \
    "$bin/quillo-cli add < $data/$size.txt" "$bin/limit $data/add/Quillo/history.sqlite add < $data/$size.txt" >/dev/null 2>&1
  read -r t l <<<"$(medians "$results/add.json")"
  row "add ${size^^}" "$t" "$l" - "$([ $size = 100mb ] && echo '≤ 1.2x' || echo -)"
done

# copy: against a real X server, of a 1 MB and a 50 MB entry.
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -noreset >/dev/null 2>&1 3>"$results/display" &
  xvfb=$!
  for _ in $(seq 50); do [ -s "$results/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$results/display")
  export XDG_DATA_HOME=$data/add
  cp "$small" "$data/add/Quillo/history.sqlite"
  text $((50 << 20)) | "$bin/quillo-cli" add
  "$bin/quillo-cli" add <"$data/1mb.txt"
  read -r t l <<<"$(measure copy1 "$bin/quillo-cli copy 1" "$bin/limit $data/add/Quillo/history.sqlite recent 1")"
  row "copy (1 MB)" "$t" "$l" - -
  read -r t l <<<"$(measure copy50 "$bin/quillo-cli copy 2" "$bin/limit $data/add/Quillo/history.sqlite recent 2")"
  row "copy (50 MB)" "$t" "$l" - -
  [ "$(xclip -selection clipboard -o | wc -c)" -ge $(((50 << 20) - 100)) ] || echo "copy: the 50 MB entry did not read back whole" >&2
  # The clipboard server's resident memory against the forms it serves (a text beyond ASCII
  # adds its Latin-1 form for STRING), for the 50 MB entry and for a small one behind it.
  echo
  for n in 2 3; do
    "$bin/quillo-cli" copy "$n"
    sleep 1  # the servers that lost the clipboard leave
    server=
    for p in $(pgrep -x quillo-cli); do
      { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "DISPLAY=$DISPLAY" && server=$p
    done
    forms=$(sqlite3 -readonly "$data/add/Quillo/history.sqlite" "SELECT length(CAST(text AS BLOB)) +
      iif(length(CAST(text AS BLOB)) > length(text), length(text), 0) + coalesce(length(rtf), 0) +
      coalesce(length(CAST(html AS BLOB)), 0) FROM items ORDER BY date DESC LIMIT 1 OFFSET $((n - 1))")
    rss=$(awk '/^VmRSS:/ {print $2 * 1024}' "/proc/$server/status")
    printf 'clipboard server after copy %s: %.1f MB resident for %.1f MB of forms (target ≤ %.1f MB)\n' "$n" \
      "$(echo "$rss / 1048576" | bc -l)" "$(echo "$forms / 1048576" | bc -l)" "$(echo "$forms / 1048576 + 10" | bc -l)"
  done
fi

# A 200 MB newest entry on top of the 100k history: what history (20 rows) and copy of a small
# entry cost, against the largest value SQLite hands over.
export XDG_DATA_HOME=$data/huge
mkdir -p "$data/huge/Quillo"
if [ ! -f "$data/huge/Quillo/history.sqlite" ]; then
  cp "$small" "$data/huge/Quillo/history.sqlite"
  text $((200 << 20)) >"$data/200mb.txt"
  "$bin/quillo-cli" add <"$data/200mb.txt"
  rm "$data/200mb.txt"
fi
largest=$((200 << 20))
read -r seconds peak <<<"$(/usr/bin/time -f '%e %M' "$bin/quillo-cli" history 2>&1 >/dev/null | tail -n1)"
printf '
history (20 rows) under a 200 MB newest entry: %.2f s, peak %.0f MB (target ≤ %.0f MB)
' "$seconds" \
  "$(echo "$peak / 1024" | bc -l)" "$(echo "($largest * 1.3 + 20971520) / 1048576" | bc -l)"
if [ -n "${DISPLAY:-}" ]; then
  read -r seconds peak <<<"$(/usr/bin/time -f '%e %M' "$bin/quillo-cli" copy 13 2>&1 >/dev/null | tail -n1)"
  server=$(pgrep -n -f "$bin/quillo-cli copy 13" || true)
  rss=$([ -n "$server" ] && awk '/VmRSS/ {print $2}' "/proc/$server/status" || echo 0)
  served=$(sqlite3 -readonly "$data/huge/Quillo/history.sqlite" "SELECT length(CAST(text AS BLOB)) + coalesce(length(rtf), 0) +
    coalesce(length(CAST(html AS BLOB)), 0) FROM items ORDER BY date DESC LIMIT 1 OFFSET 12")
  printf 'copy 13 (a %d-byte entry) under it: %.2f s; the clipboard server keeps %.1f MB (target ≤ forms + 10 MB)
' \
    "$served" "$seconds" "$(echo "$rss / 1024" | bc -l)"
fi
