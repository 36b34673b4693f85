#!/usr/bin/env bash
# Makes a small sample history, laid out as Quillo keeps it, below the data directory given.
# Usage: scripts/make-demo-history.sh DATA_DIR   (the database is DATA_DIR/Quillo/history.sqlite)
set -euo pipefail
dir=${1:?usage: make-demo-history.sh DATA_DIR}
mkdir -p "$dir/Quillo"
db="$dir/Quillo/history.sqlite"
rm -f "$db"
now=$(date +%s)
sqlite3 "$db" <<SQL
CREATE TABLE items(id TEXT PRIMARY KEY, text, text_lc, date REAL, appName, appName_lc, bundleID, rtf BLOB, html);
CREATE INDEX items_date ON items(date);
INSERT INTO items(id, text, date, appName, bundleID, rtf, html) VALUES
  ('demo-01', 'TODO: rename the release branch before Friday', $now - 86400 * 3, 'Notes', 'com.example.notes', NULL, NULL),
  ('demo-02', 'https://sqlite.org/lang_corefunc.html#like', $now - 86400 * 2, 'Firefox', 'org.mozilla.firefox', NULL,
   '<a href="https://sqlite.org/lang_corefunc.html#like">like()</a>'),
  ('demo-03', 'Grüße aus Zürich — see you at the café', $now - 86400, 'Mail', 'com.example.mail', NULL, NULL),
  ('demo-04', 'SELECT id, text FROM items' || char(10) || 'WHERE date > 0' || char(10) || 'ORDER BY date DESC;',
   $now - 7200, 'Terminal', 'cli.quillo.add', NULL, NULL),
  ('demo-05', 'Quarterly report: revenue up 12%', $now - 3600, 'Writer', 'com.example.writer',
   CAST('{\rtf1\ansi{\fonttbl\f0 Helvetica;}\f0 Quarterly report: revenue up \b 12%\b0}' AS BLOB),
   '<p>Quarterly report: revenue up <b>12%</b></p>'),
  ('demo-06', 'Ελληνικά, 日本語 and emoji 👍🏽 👩‍👧 in one selection', $now - 600, 'Messages', 'com.example.messages', NULL, NULL),
  ('demo-07', 'todo: buy milk', $now - 60, 'Reminders', 'com.example.reminders', NULL, NULL);
UPDATE items SET text_lc = lower(text), appName_lc = lower(appName);
SQL
# SQLite's lower() folds ASCII only; the demo's non-ASCII rows get their lowercase by hand.
sqlite3 "$db" "UPDATE items SET text_lc = 'grüße aus zürich — see you at the café' WHERE id = 'demo-03';
               UPDATE items SET text_lc = 'ελληνικά, 日本語 and emoji 👍🏽 👩‍👧 in one selection' WHERE id = 'demo-06';"
echo "$db"
