// The history's items table: its file, its schema, and every write and keyed read of its rows.
#include "quillo_cli/store/items.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "quillo_cli/store/new_row.h"
#include "quillo_cli/store/store.h"
#include "quillo_cli/text.h"

namespace {

// Accepts every statement of quillo-cli: its queries, search and the insertion of add.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS items(id TEXT PRIMARY KEY, text TEXT, text_lc TEXT, date REAL, appName TEXT,"
    " appName_lc TEXT, bundleID TEXT, rtf BLOB, html TEXT);\n"
    "CREATE INDEX IF NOT EXISTS items_date ON items(date);";

std::string message(sqlite3* db) { return decodeUtf8(sqlite3_errmsg(db)); }

bool isLock(int code) { return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED; }

// What the connection's last error was, with `problem` as its message: taken where the call
// failed, before the cleanup after it, while the status is read once that cleanup is done.
StoreResult failure(sqlite3* db, std::string problem) {
  if (sqlite3_errcode(db) == SQLITE_NOMEM) return {StoreStatus::noMemory, std::move(problem)};
  return {isLock(sqlite3_extended_errcode(db)) ? StoreStatus::locked : StoreStatus::failed, std::move(problem)};
}

StoreResult failure(sqlite3* db) { return failure(db, message(db)); }

// Each bind says whether SQLite took the value: one it refuses (too big, no memory) must fail the
// insert rather than store NULL. With SQLITE_STATIC the value is not copied and must outlive the
// statement; with its length, a NUL inside a text is stored, not taken as its end.
bool bindText(sqlite3_stmt* statement, int index, std::string_view text, sqlite3_destructor_type copy = SQLITE_STATIC) {
  // An empty view may have no data: it is still an empty text, not NULL.
  return sqlite3_bind_text64(statement, index, text.data() ? text.data() : "", text.size(), copy, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool bindOptional(sqlite3_stmt* statement, int index, std::optional<std::string_view> value, bool blob,
                  sqlite3_destructor_type copy = SQLITE_STATIC) {
  if (!value) return sqlite3_bind_null(statement, index) == SQLITE_OK;
  if (blob) return sqlite3_bind_blob64(statement, index, value->data(), value->size(), copy) == SQLITE_OK;
  return bindText(statement, index, *value, copy);
}

bool hasItems(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items'", -1, &statement,
                         nullptr) == SQLITE_OK)
    found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return found;
}

// Runs one statement that returns no rows.
StoreResult run(sqlite3* db, sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  std::string problem;
  if (result != SQLITE_DONE) problem = message(db);
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) return failure(db, std::move(problem));
  return {};
}

// Calls `piece` with the lowercase form of `text` a piece at a time, each cut where a character
// begins, so that a large text is never copied whole: the mapping has no context rules.
template <class Piece>
void forEachLowercasePiece(std::string_view text, Piece piece) {
  constexpr size_t pieceSize = 1 << 16;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + pieceSize);
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == at) end = std::min(text.size(), at + pieceSize);
    piece(lowercase(text.substr(at, end - at)), at);
    at = end;
  }
}

// Overwrites the text_lc of the row just inserted, which holds a copy of the text of the same
// length, with its lowercase form, a piece at a time.
StoreResult lowercaseInPlace(sqlite3* db, std::string_view text) {
  sqlite3_blob* blob = nullptr;
  bool written = sqlite3_blob_open(db, "main", "items", "text_lc", sqlite3_last_insert_rowid(db), 1, &blob) == SQLITE_OK;
  forEachLowercasePiece(text, [&](const std::string& lower, size_t at) {
    written = written && sqlite3_blob_write(blob, lower.data(), static_cast<int>(lower.size()), static_cast<int>(at)) ==
                             SQLITE_OK;
  });
  std::string problem;
  if (!written) problem = message(db);
  sqlite3_blob_close(blob);
  if (!written) return failure(db, std::move(problem));
  return {};
}

// Large texts whose lowercase form is as long as they are (nearly all) are stored without a
// second copy in memory: the row is inserted with the text in both columns, then text_lc is
// lowercased in place. SQLite builds each row whole in memory, and that is held once less.
constexpr size_t inPlaceFrom = 1 << 20;

StoreResult execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(db);
  return {};
}

std::string entries(int64_t count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); }

// Removes the rows `history` numbers `numbers`, read in its own order (date, newest first) and
// all before the first is removed, so that each number means what `history` showed.
StoreResult removeNumbered(sqlite3* db, const std::vector<int64_t>& numbers, int64_t& removed) {
  const std::set<int64_t> wanted(numbers.begin(), numbers.end());
  if (wanted.empty()) return {};
  const int64_t last = *wanted.rbegin();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid FROM items ORDER BY date DESC LIMIT ?", -1, &statement, nullptr) !=
      SQLITE_OK)
    return failure(db);
  sqlite3_bind_int64(statement, 1, last);
  std::vector<sqlite3_int64> rows;
  int64_t number = 0;
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW)
    if (wanted.count(++number)) rows.push_back(sqlite3_column_int64(statement, 0));
  std::string problem;
  if (result != SQLITE_DONE) problem = message(db);
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) return failure(db, std::move(problem));
  if (number < last)
    return {StoreStatus::noEntry, "no entry " + std::to_string(last) + ": the history holds " + entries(number)};
  if (sqlite3_prepare_v2(db, "DELETE FROM items WHERE rowid = ?", -1, &statement, nullptr) != SQLITE_OK)
    return failure(db);
  for (sqlite3_int64 row : rows) {
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 1, row);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      problem = message(db);
      sqlite3_finalize(statement);
      return failure(db, std::move(problem));
    }
    removed += sqlite3_changes64(db);
  }
  sqlite3_finalize(statement);
  return {};
}

// Removes every row that `search` finds for `query`: its pattern, its condition.
StoreResult removeMatching(sqlite3* db, std::string_view query, int64_t& removed) {
  const std::string sql = "DELETE FROM items WHERE " + std::string(searchCondition);
  const std::string pattern = searchPattern(query);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return failure(db);
  if (!bindText(statement, 1, pattern) || !bindText(statement, 2, pattern)) {
    std::string problem = message(db);
    sqlite3_finalize(statement);
    return failure(db, std::move(problem));
  }
  if (StoreResult deleted = run(db, statement); !deleted) return deleted;
  removed = sqlite3_changes64(db);
  return {};
}

}  // namespace

OpenedHistory openHistory(const std::string& path, HistoryAccess access, int busyMilliseconds) {
  OpenedHistory opened;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    opened.result = {StoreStatus::missing, sqlite3_errstr(SQLITE_CANTOPEN)};
    return opened;
  }
  // Opening a FIFO would wait for a writer forever, and no device or directory holds a history.
  if (!S_ISREG(info.st_mode)) {
    opened.result = {StoreStatus::notRegular, "not a regular file"};
    return opened;
  }
  // Each connection is used by one thread only: SQLite's locking of it around every call (a
  // sixth of the instructions of a full history) buys nothing here.
  const int flags =
      (access == HistoryAccess::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK || !db) {
    if (db) {
      opened.result = {StoreStatus::failed, message(db)};
    } else {
      opened.result = {code == SQLITE_NOMEM ? StoreStatus::noMemory : StoreStatus::failed, sqlite3_errstr(code)};
    }
    sqlite3_close(db);
    return opened;
  }
  sqlite3_busy_timeout(db, busyMilliseconds);
  opened.db = db;
  return opened;
}

void closeHistory(sqlite3* db) { sqlite3_close(db); }

StoreResult ensureItemsTable(sqlite3* db, bool& created) {
  created = false;
  if (hasItems(db)) return {};
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(db);
  created = true;
  return {};
}

StoreResult beginTransaction(sqlite3* db, bool immediate) {
  if (sqlite3_exec(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failure(db);
  return {};
}

StoreResult commitTransaction(sqlite3* db) {
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failure(db);
  return {};
}

void rollBackTransaction(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

StoreResult insertEntry(sqlite3* db, const NewEntry& entry, InsertOptions how, std::string& id) {
  sqlite3_stmt* statement = nullptr;
  const char* sql = how.formColumns
                        ? "INSERT OR REPLACE INTO items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf,"
                          " html)\nVALUES(?,?,?,?,?,?,?,?,?)"
                        : "INSERT OR REPLACE INTO items(id, text, text_lc, date, appName, appName_lc, bundleID)\n"
                          "VALUES(?,?,?,?,?,?,?)";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return failure(db);
  const sqlite3_destructor_type copy = how.lean ? SQLITE_STATIC : SQLITE_TRANSIENT;
  size_t lowercaseSize = 0;
  const bool large = how.lean && entry.text.size() >= inPlaceFrom;
  if (large)
    forEachLowercasePiece(entry.text, [&](const std::string& lower, size_t) { lowercaseSize += lower.size(); });
  const bool inPlace = large && lowercaseSize == entry.text.size();
  id = newUuid();
  // Lean, the lowercase forms are made first and bound where they lie until the row is written;
  // otherwise each is a temporary that SQLite copies.
  std::string textLc, appNameLc;
  if (how.lean) {
    if (!inPlace) textLc = lowercase(entry.text);
    appNameLc = lowercase(entry.appName);
  }
  const double date = entry.date > 0 ? entry.date : now();
  bool bound = bindText(statement, 1, id, copy) && bindText(statement, 2, entry.text, copy) &&
               (how.lean ? bindText(statement, 3, inPlace ? entry.text : textLc)
                         : bindText(statement, 3, lowercase(entry.text), copy)) &&
               sqlite3_bind_double(statement, 4, date) == SQLITE_OK && bindText(statement, 5, entry.appName, copy) &&
               (how.lean ? bindText(statement, 6, appNameLc)
                         : bindText(statement, 6, lowercase(entry.appName), copy)) &&
               bindText(statement, 7, entry.bundleID, copy);
  if (how.formColumns)
    bound = bound && bindOptional(statement, 8, entry.rtf, true, copy) &&
            bindOptional(statement, 9, entry.html, false, copy);
  if (!bound) {
    std::string problem = message(db);
    sqlite3_finalize(statement);
    return failure(db, std::move(problem));
  }
  if (StoreResult written = run(db, statement); !written) return written;
  if (inPlace) return lowercaseInPlace(db, entry.text);
  return {};
}

NewestMatch compareWithNewest(sqlite3* db, const NewEntry& entry) {
  // Compared by SQLite without copying either side out.
  NewestMatch newest;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT CAST(text AS BLOB) = CAST(?1 AS BLOB)"
                         " AND (?2 IS NULL OR CAST(html AS BLOB) IS CAST(?2 AS BLOB))"
                         " AND (?3 IS NULL OR (CASE WHEN length(rtf) > 0 THEN rtf END) IS ?3), id,"
                         " CAST(html AS BLOB) IS CAST(?2 AS BLOB) AND (CASE WHEN length(rtf) > 0 THEN rtf END) IS ?3"
                         " FROM items ORDER BY date DESC LIMIT 1",
                         -1, &statement, nullptr) != SQLITE_OK)
    return newest;
  std::optional<std::string_view> rtf;  // an empty RTF reads as none
  if (entry.rtf && !entry.rtf->empty()) rtf.emplace(*entry.rtf);
  newest.same = bindText(statement, 1, entry.text) && bindOptional(statement, 2, entry.html, false) &&
                bindOptional(statement, 3, rtf, true) && sqlite3_step(statement) == SQLITE_ROW &&
                sqlite3_column_int(statement, 0) == 1;
  if (newest.same) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    newest.id = id ? id : "";
    newest.sameForms = sqlite3_column_int(statement, 2) == 1;
  }
  sqlite3_finalize(statement);
  return newest;
}

StoreResult pruneEntries(sqlite3* db, const std::string& keptId, int64_t maxEntries, int64_t most, int64_t& removed) {
  removed = 0;
  if (maxEntries <= 0) return {};
  // The kept row takes one of the places only while it is there (forget may have removed it).
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "DELETE FROM items WHERE id IN"
                         " (SELECT id FROM items WHERE id IS NOT ?1 ORDER BY date DESC LIMIT ?3"
                         " OFFSET ?2 - (SELECT count(*) FROM items WHERE id IS ?1))",
                         -1, &statement, nullptr) != SQLITE_OK)
    return failure(db);
  if (!bindText(statement, 1, keptId) || sqlite3_bind_int64(statement, 2, maxEntries) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 3, most < 0 ? -1 : most) != SQLITE_OK) {
    std::string problem = message(db);
    sqlite3_finalize(statement);
    return failure(db, std::move(problem));
  }
  if (StoreResult pruned = run(db, statement); !pruned) return pruned;
  removed = sqlite3_changes64(db);
  return {};
}

StoreResult expireEntries(sqlite3* db, double olderThan, const std::string& keptId, int64_t most, int64_t& removed) {
  removed = 0;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "DELETE FROM items WHERE id IN"
                         " (SELECT id FROM items WHERE date < ?1 AND id IS NOT ?2 ORDER BY date LIMIT ?3)",
                         -1, &statement, nullptr) != SQLITE_OK)
    return failure(db);
  if (sqlite3_bind_double(statement, 1, olderThan) != SQLITE_OK || !bindText(statement, 2, keptId) ||
      sqlite3_bind_int64(statement, 3, most < 0 ? -1 : most) != SQLITE_OK) {
    std::string problem = message(db);
    sqlite3_finalize(statement);
    return failure(db, std::move(problem));
  }
  if (StoreResult expired = run(db, statement); !expired) return expired;
  removed = sqlite3_changes64(db);
  return {};
}

StoreResult removeEntry(sqlite3* db, const std::string& id) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM items WHERE id = ?", -1, &statement, nullptr) != SQLITE_OK)
    return failure(db);
  if (!bindText(statement, 1, id)) {
    std::string problem = message(db);
    sqlite3_finalize(statement);
    return failure(db, std::move(problem));
  }
  if (StoreResult removed = run(db, statement); !removed) return removed;
  if (sqlite3_changes(db) == 0) return {StoreStatus::noEntry, "no entry " + id};
  return {};
}

namespace {

// Opens the history at `path` to read, runs `sql` (one row of items, by the id bound as its one
// parameter) for row `id`, and hands the row to `onRow`; no row is noEntry.
template <class OnRow>
StoreResult readRow(const std::string& path, const std::string& id, int busyMilliseconds, const char* sql,
                    const OnRow& onRow) {
  const OpenedHistory opened = openHistory(path, HistoryAccess::read, busyMilliseconds);
  if (!opened.result) return opened.result;
  sqlite3* db = opened.db;
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (result == SQLITE_OK) result = bindText(statement, 1, id) ? SQLITE_OK : SQLITE_ERROR;
  if (result == SQLITE_OK) result = sqlite3_step(statement);
  StoreResult read;
  if (result == SQLITE_ROW) {
    onRow(statement);
  } else if (result == SQLITE_DONE) {
    read = {StoreStatus::noEntry, "no entry " + id};
  } else {
    read = failure(db);
  }
  sqlite3_finalize(statement);
  closeHistory(db);
  return read;
}

}  // namespace

StoreResult findEntry(const std::string& path, const std::string& id, int busyMilliseconds) {
  const StoreResult found =
      readRow(path, id, busyMilliseconds, "SELECT 1 FROM items WHERE id = ?", [](sqlite3_stmt*) {});
  if (found.status == StoreStatus::missing) return {StoreStatus::noEntry, "no history"};
  return found;
}

StoreResult readEntry(const std::string& path, const std::string& id, int busyMilliseconds, StoredForms& forms) {
  return readRow(path, id, busyMilliseconds, "SELECT text, html, rtf FROM items WHERE id = ?",
                 [&](sqlite3_stmt* statement) {
                   const auto column = [&](int index) {
                     const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, index));
                     return std::string(bytes ? bytes : "",
                                        static_cast<size_t>(sqlite3_column_bytes(statement, index)));
                   };
                   forms.text = column(0);
                   if (sqlite3_column_type(statement, 1) != SQLITE_NULL) forms.html = column(1);
                   if (sqlite3_column_type(statement, 2) != SQLITE_NULL && sqlite3_column_bytes(statement, 2) > 0)
                     forms.rtf = column(2);
                 });
}

StoreResult forgetEntries(sqlite3* db, const Forget& what, int64_t& removed) {
  removed = 0;
  // Freed cells and pages are overwritten with zeros, in the file and in the pages a WAL gets.
  if (StoreResult secure = execute(db, "PRAGMA secure_delete = ON"); !secure) return secure;
  // The write lock first: the rows are numbered and removed with no other write in between.
  if (StoreResult begun = beginTransaction(db, true); !begun) return begun;
  StoreResult result;
  if (what.kind == Forget::Kind::numbers) {
    result = removeNumbered(db, what.numbers, removed);
  } else if (what.kind == Forget::Kind::matching) {
    result = removeMatching(db, what.query, removed);
  } else if (what.kind == Forget::Kind::row) {
    result = removeEntry(db, what.id);
    if (result) removed = 1;
    // A row already gone (forget removed it) leaves nothing to forget.
    if (result.status == StoreStatus::noEntry) result = {};
  } else if ((result = execute(db, "DELETE FROM items"))) {
    removed = sqlite3_changes64(db);
  }
  if (result) result = commitTransaction(db);
  if (!result) {
    rollBackTransaction(db);
    removed = 0;
    return result;
  }
  if (removed == 0) return {};
  // Secure deletion clears only what this write frees: a copy of the text left in the free space
  // of a page by an earlier write (a page split, a row that moved) stays until the file is
  // rewritten from its live rows.
  if (StoreResult rewritten = execute(db, "VACUUM"); !rewritten) {
    rewritten.problem = "removed " + entries(removed) + ", but could not rewrite the history: " + rewritten.problem;
    return rewritten;
  }
  // In WAL mode the old pages stay in the WAL until it is checkpointed; a truncated WAL holds
  // nothing. Without a WAL this does nothing.
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    StoreResult checkpoint = failure(db);
    checkpoint.problem = "removed " + entries(removed) + ", but could not empty the WAL: " + checkpoint.problem;
    return checkpoint;
  }
  return {};
}
