#!/usr/bin/env python3
# Times a write with its prune on a large history, as the recorder makes it, for several bounds on
# the rows one write removes: the insert and the DELETE beyond --max-entries, then the COMMIT.
# Usage: bench/prune_steps.py [ROWS]   (default 100000 rows, each with 600 bytes of HTML; the
# history is made in a temporary directory and removed after)
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
directory = tempfile.mkdtemp()
made = os.path.join(directory, "made.db")
db = sqlite3.connect(made, isolation_level=None)
db.executescript(
    "CREATE TABLE items(id TEXT PRIMARY KEY, text TEXT, text_lc TEXT, date REAL, appName TEXT, appName_lc TEXT,"
    " bundleID TEXT, rtf BLOB, html TEXT); CREATE INDEX items_date ON items(date);")
db.execute(
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?)"
    " INSERT INTO items (id, text, text_lc, date, appName, appName_lc, bundleID, html)"
    " SELECT 'old' || x, 'old ' || x, 'old ' || x, 1000 + x, 'Notes', 'notes', 'notes', hex(randomblob(300)) FROM n",
    (rows,))
db.close()

# Each bound on a copy of its own, eight writes in a row: the first one's COMMIT also syncs what
# the copy left unwritten, so the median of the others is the one to read.
for bound in [0, 100, 250, 500, 1000, 2000, rows]:
    path = os.path.join(directory, "history.db")
    shutil.copy(made, path)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("SELECT count(*) FROM items WHERE html LIKE 'zz%'").fetchall()
    deletes, commits = [], []
    for write in range(8 if bound < rows else 1):
        start = time.perf_counter()
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO items(id, text, date) VALUES(?, 'new', ?)", (f"new{write}", 1e9 + write))
        db.execute("DELETE FROM items WHERE id IN (SELECT id FROM items WHERE id IS NOT ? ORDER BY date DESC"
                   " LIMIT ? OFFSET 9)", (f"new{write}", bound))
        middle = time.perf_counter()
        db.execute("COMMIT")
        deletes.append(1000 * (middle - start))
        commits.append(1000 * (time.perf_counter() - middle))
    db.close()
    print(f"{bound:7} rows removed: insert and DELETE {statistics.median(deletes):7.1f} ms,"
          f" COMMIT {statistics.median(commits):6.1f} ms (median of {len(deletes)})")
shutil.rmtree(directory)
