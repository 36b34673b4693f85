#!/usr/bin/env bash
# Figures of quillo-recorder on a fresh Xvfb: owner change to committed row for short texts
# (median and 90th percentile), a 50 MB text recorded whole and the peak memory that takes,
# processor time over an idle minute and resident memory while idle, after the 50 MB text and
# after a short text copied next (which SQLite compares with the large newest entry).
# Usage: bench/recorder.sh [COUNT] [IDLE_SECONDS]   (default 200 short texts and 60 s)
# Needs Xvfb, xclip and the sqlite3 shell.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-200}
idle=${2:-60}

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUILLO_BENCH=ON -DQUILLO_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target quillo-recorder recorder_owner >/dev/null
bin=$PWD/build/bench
work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
until [ -s "$work/display" ]; do sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/display") HOME=$work XDG_DATA_HOME=$work/data
db=$XDG_DATA_HOME/Quillo/history.sqlite

"$bin/quillo-recorder" 2>"$work/log" &
recorder=$!
pids+=("$recorder")
until grep -q recording "$work/log"; do sleep 0.05; done

cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($14 + $15) * 1000 / hz }' "/proc/$recorder/stat"; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$recorder/status"; }
peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$recorder/status"; }
mb() { echo "$(($1 / 1024)).$((($1 % 1024) * 10 / 1024)) MB"; }

echo "idle for $idle s..." >&2
before=$(cpu_ms)
sleep "$idle"
idle_cpu=$(($(cpu_ms) - before))
idle_rss=$(rss_kb)

echo "timing $count short texts..." >&2
"$bin/recorder_owner" "$XDG_DATA_HOME/Quillo" "$count" | sort -n >"$work/latency"
percentile() { awk -v p="$1" '{ v[NR] = $1 } END { i = int(NR * p + 0.5); if (i < 1) i = 1; print v[i] }' "$work/latency"; }
after_short_rss=$(rss_kb)

echo "recording 50 MB..." >&2
size=$((50 << 20))
(set +o pipefail; head -c "$size" /dev/urandom | base64 -w 100 | head -c "$size") >"$work/large.txt"
rows() { sqlite3 -cmd '.timeout 5000' "$db" "SELECT count(*) FROM items"; }
rows=$(rows)
start=$(date +%s%N)
xclip -quiet -selection clipboard -i "$work/large.txt" >/dev/null 2>&1 &
pids+=($!)
# A cheap query while waiting: reading the large row itself would hold up the recorder's commit.
until [ "$(rows)" -gt "$rows" ]; do sleep 0.05; done
large_ms=$((($(date +%s%N) - start) / 1000000))
whole=$(sqlite3 "$db" "SELECT text FROM items WHERE length(CAST(text AS BLOB)) = $size" | cmp -s - <(cat "$work/large.txt"; echo) && echo yes || echo no)
sleep 1
after_large_rss=$(rss_kb)
large_peak=$(peak_kb)
rows=$(rows)
xclip -quiet -selection clipboard -i <<<"short, after the large text" >/dev/null 2>&1 &
pids+=($!)
until [ "$(rows)" -gt "$rows" ]; do sleep 0.05; done
sleep 1
after_next_rss=$(rss_kb)
# What SQLite alone takes to store the same text and its lowercase copy, for scale.
start=$(date +%s%N)
sqlite3 "$work/alone.sqlite" "CREATE TABLE items(text, text_lc); INSERT INTO items VALUES(readfile('$work/large.txt'), lower(readfile('$work/large.txt')))"
alone_ms=$((($(date +%s%N) - start) / 1000000))

echo "| figure | measured | target |"
echo "|---|---|---|"
echo "| owner change to committed row, short text, median of $count | $(percentile 0.5) ms (90th percentile $(percentile 0.9) ms) | under 50 ms |"
echo "| 50 MB text (xclip, INCR) recorded whole | $whole, in $large_ms ms (the sqlite3 shell storing it and its lowercase copy: $alone_ms ms) | whole |"
echo "| peak resident memory, recording the 50 MB text | $(mb "$large_peak") ($(awk -v peak="$large_peak" -v size="$size" 'BEGIN { printf "%.2f", peak * 1024 / size }')x the text) | at most 2.5x the text + 10 MB |"
echo "| processor time over $idle idle seconds | $idle_cpu ms | none |"
echo "| resident memory while idle | $(mb "$idle_rss") (after $count short texts: $(mb "$after_short_rss"); after 50 MB: $(mb "$after_large_rss"); after a short text next: $(mb "$after_next_rss")) | under 10 MB |"
