// The history's items table: opening the file, creating the table, and writing and reading its
// rows. Every function reports failure to its caller and none ends the process, so that the
// recorder, a daemon, calls the same code as the tool; the tool's own functions (openDatabase,
// addFromStdin) turn a failure into its one line.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a call on the history ended.
enum class StoreStatus {
  ok,
  missing,     // no file at the path (or none that can be looked at)
  notRegular,  // a FIFO, device or directory: no history, and opening a FIFO would wait for ever
  noEntry,     // no row with the id asked for
  locked,      // another connection holds a lock longer than the busy timeout
  noMemory,    // SQLite ran out of memory
  failed,      // anything else SQLite refused
};

// A status and, when it is not ok, what went wrong: SQLite's message (never an entry's
// contents), "not a regular file", or, for a missing file, SQLite's message for a file it cannot
// open.
struct StoreResult {
  StoreStatus status = StoreStatus::ok;
  std::string problem;
  explicit operator bool() const { return status == StoreStatus::ok; }
};

enum class HistoryAccess { read, write };

// A connection to a history, or why there is none. An open that failed has no connection; one
// SQLite could not even begin (out of memory) has status noMemory.
struct OpenedHistory {
  sqlite3* db = nullptr;
  StoreResult result;
};

// Opens the history at `path` read-only or read-write, never creating it, after checking that it
// is a regular file, and sets its busy timeout. The connection is used by one thread only.
OpenedHistory openHistory(const std::string& path, HistoryAccess access, int busyMilliseconds);
void closeHistory(sqlite3* db);

// Where a history has no items table (a new, empty file, or a database of something else),
// creates it and its index on date and sets `created`; an existing one is left as it is.
StoreResult ensureItemsTable(sqlite3* db, bool& created);

// BEGIN (IMMEDIATE: the write lock now, waiting out the busy timeout), COMMIT, ROLLBACK.
StoreResult beginTransaction(sqlite3* db, bool immediate);
StoreResult commitTransaction(sqlite3* db);
void rollBackTransaction(sqlite3* db);

// An entry to insert. Its values stay where they are: the insert binds or copies them.
struct NewEntry {
  std::string_view text;
  double date = 0;  // seconds since 1970 UTC; 0 for the time of the insert
  std::string_view appName;
  std::string_view bundleID;
  std::optional<std::string_view> rtf;
  std::optional<std::string_view> html;
};

// How an insert writes its row.
struct InsertOptions {
  // Names the rtf and html columns (NULL for a form the entry lacks). Without it only the text
  // and its source are written, and a history whose table lacks rtf or html takes them still.
  bool formColumns = true;
  // Binds the values where they lie and lowercases a large text in place in its row, so that a
  // large selection is held fewer times in memory. Without it SQLite takes its own copy of each
  // value, as `add` always has (its limits under a memory cap are those of these copies).
  bool lean = true;
};

// Inserts `entry` as a new row with a fresh id (set in `id`), its text_lc and appName_lc the
// lowercase forms of its text and application name, in the transaction under way if any.
StoreResult insertEntry(sqlite3* db, const NewEntry& entry, InsertOptions how, std::string& id);

// Whether `entry` adds nothing to the newest row: the same text, and no form the row lacks or
// holds otherwise (an empty RTF reads as none). `sameForms` says whether the row holds exactly
// the entry's forms, no more and no other. A comparison SQLite cannot make counts as not the
// same: the insert that follows it says why.
struct NewestMatch {
  bool same = false;
  std::string id;
  bool sameForms = false;
};
NewestMatch compareWithNewest(sqlite3* db, const NewEntry& entry);

// Keeps the row `keptId` and the newest `maxEntries` - 1 of the others (the newest `maxEntries`
// when there is no row `keptId`), removing at most `most` of the rest (a negative `most` for no
// bound), those just beyond the newest first; rows dated ahead of it count as newer, but `keptId`
// itself is never removed. Sets `removed` to how many went; nothing when `maxEntries` is not
// positive.
StoreResult pruneEntries(sqlite3* db, const std::string& keptId, int64_t maxEntries, int64_t most, int64_t& removed);

// Removes the rows dated before `olderThan` (seconds since 1970 UTC), at most `most` of them (a
// negative `most` for no bound), the oldest first, except the row `keptId` ("" for none), and sets
// `removed` to how many went. Its one DELETE runs on the date index.
StoreResult expireEntries(sqlite3* db, double olderThan, const std::string& keptId, int64_t most, int64_t& removed);

// Removes the row `id`; noEntry when there is none.
StoreResult removeEntry(sqlite3* db, const std::string& id);

// The entries forgetEntries removes: those `history` numbers `numbers` (1 is the newest), those
// `search` finds for `query` (every one, as with -n -1), all of them, or the row `id` (none when it
// is gone already).
struct Forget {
  enum class Kind { numbers, matching, all, row };
  Kind kind = Kind::all;
  std::vector<int64_t> numbers;
  std::string query;
  std::string id;
};

// Removes the entries `what` names, in one transaction, and sets `removed` to how many. A number
// beyond the history removes nothing and is noEntry. The removed text must not stay in the file:
// SQLite's secure deletion overwrites what the rows held, VACUUM rewrites the file without the
// leftovers of earlier writes, and a WAL is checkpointed and truncated. The rows may be gone
// when a later step fails (a reader that keeps the WAL busy past the timeout): the result says
// so.
StoreResult forgetEntries(sqlite3* db, const Forget& what, int64_t& removed);

// Whether the history at `path` still holds the row `id`: ok when it does, noEntry when it does
// not (or there is no history), on a read-only connection of its own that waits at most
// `busyMilliseconds` for a lock.
StoreResult findEntry(const std::string& path, const std::string& id, int busyMilliseconds);

// An entry's forms as stored: HTML absent for NULL, RTF absent for NULL and for an empty blob.
struct StoredForms {
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> rtf;
};

// Reads the forms of the row `id` from the history at `path`, on a read-only connection of its
// own that waits at most `busyMilliseconds` for a lock.
StoreResult readEntry(const std::string& path, const std::string& id, int busyMilliseconds, StoredForms& forms);
