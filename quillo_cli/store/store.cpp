// Opening the history database and reading entries from it.
#include "quillo_cli/store/store.h"

#include "quillo_cli/cli.h"
#include "quillo_cli/store/items.h"
#include "quillo_cli/store/location.h"
#include "quillo_cli/text.h"

sqlite3* openDatabase(bool readOnly) {
  const std::string path = historyDatabasePath();
  // Quillo may be writing the file at the same time: wait up to five seconds for its locks.
  const OpenedHistory opened = openHistory(path, readOnly ? HistoryAccess::read : HistoryAccess::write, 5000);
  if (opened.result.status == StoreStatus::missing) fail("no history database at " + path + " — has Quillo run yet?");
  if (!opened.result) fail("could not open " + path);
  return opened.db;
}

void failStatement(std::string_view prefix, sqlite3* db) {
  if (sqlite3_errcode(db) == SQLITE_NOMEM) fail("out of memory");
  fail(std::string(prefix) + decodeUtf8(sqlite3_errmsg(db)));
}

// A column's whole text, NUL characters included (cutting at the first NUL would lose data),
// with ill-formed UTF-8 replaced.
static std::string_view columnText(Entries& entries, sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (!text) return {};
  const std::string_view bytes(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
  if (validUtf8Prefix(bytes) == bytes.size()) return keep(entries, bytes);
  return keep(entries, decodeUtf8(bytes));
}

static Entry readRow(Entries& entries, sqlite3_stmt* statement, const Keep& what) {
  Entry entry;
  if (what.shownText) {
    // Only what is shown is kept (and, for a preview, read): the text as SQLite holds it is not copied.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    static std::string shown;
    shown.clear();
    if (text) what.shownText(shown, {text, static_cast<size_t>(sqlite3_column_bytes(statement, 0))});
    entry.text = keep(entries, shown);
    entry.date = sqlite3_column_double(statement, 1);
    entry.appName = columnText(entries, statement, 2);
    return entry;
  }
  entry.text = columnText(entries, statement, 0);
  entry.date = sqlite3_column_double(statement, 1);
  entry.appName = columnText(entries, statement, 2);
  entry.bundleID = columnText(entries, statement, 3);
  if (const void* rtf = sqlite3_column_blob(statement, 4))
    entry.rtf = keep(entries, {static_cast<const char*>(rtf), static_cast<size_t>(sqlite3_column_bytes(statement, 4))});
  if (sqlite3_column_type(statement, 5) != SQLITE_NULL) entry.html = columnText(entries, statement, 5);
  return entry;
}

// A writer that died mid-transaction (Quillo crashing, an `add` killed) leaves a hot journal that
// a read-only connection may not roll back. One read-write open rolls it back, as any writer's
// next open would; committed entries are never lost by it.
static void rollBackInterruptedWrite() {
  sqlite3* db = openDatabase(false);
  const int result = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  const bool readOnly = sqlite3_db_readonly(db, "main") == 1;
  if (result != SQLITE_OK && (readOnly || (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_READONLY))
    fail("could not read " + historyDatabasePath() +
         ": an interrupted write must be rolled back first, and that needs write access to it");
  if (result != SQLITE_OK) failStatement("query failed: ", db);
  sqlite3_close(db);
}

namespace {

// Runs the query as eachRow describes, handing `onRow` the statement at each row.
int64_t stepRows(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                 const std::function<void(sqlite3_stmt*)>& onRow) {
  for (bool rolledBack = false;; rolledBack = true) {
    sqlite3* db = openDatabase(true);
    sqlite3_stmt* statement = nullptr;
    int64_t rows = 0;
    int result = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result == SQLITE_OK) {
      bind(statement);
      while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        onRow(statement);
        ++rows;
      }
    }
    if (result == SQLITE_DONE) {
      sqlite3_finalize(statement);
      sqlite3_close(db);
      return rows;
    }
    // Only before the first row: a reader has seen nothing yet that a second run would repeat.
    if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK && !rolledBack && rows == 0) {
      sqlite3_finalize(statement);
      sqlite3_close(db);
      rollBackInterruptedWrite();
      continue;
    }
    // A corrupt page or a lock that outlasts the busy timeout must not pass for a short result.
    failStatement("query failed: ", db);
  }
}

// A column's bytes as SQLite holds them, NUL characters included; empty for NULL.
std::string_view storedText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (!text) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(statement, column))};
}

const std::string& recentSql() {
  static const std::string sql = std::string(baseSelect) + " ORDER BY date DESC LIMIT ?";
  return sql;
}

std::function<void(sqlite3_stmt*)> bindRecent(int64_t limit) {
  return [limit](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, limit); };
}

const std::string& searchSql() {
  static const std::string sql =
      std::string(baseSelect) + " WHERE " + std::string(searchCondition) + "\nORDER BY date DESC LIMIT ?";
  return sql;
}

std::function<void(sqlite3_stmt*)> bindSearch(std::string_view query, int64_t limit) {
  return [pattern = searchPattern(query), limit](sqlite3_stmt* statement) {
    sqlite3_bind_text(statement, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, limit);
  };
}

}  // namespace

int64_t eachRow(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind, const RowReader& read) {
  return stepRows(sql, bind, [&read](sqlite3_stmt* statement) {
    Entry row;
    row.text = storedText(statement, 0);
    row.date = sqlite3_column_double(statement, 1);
    row.appName = storedText(statement, 2);
    row.bundleID = storedText(statement, 3);
    if (sqlite3_column_type(statement, 5) != SQLITE_NULL) row.html = storedText(statement, 5);
    read(row);
  });
}

Entries fetch(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind, Keep what) {
  Entries entries;
  entries.rows = stepRows(sql, bind, [&entries, &what](sqlite3_stmt* statement) {
    if (what.onlyRow < 0 || entries.rows == what.onlyRow) entries.list.push_back(readRow(entries, statement, what));
    ++entries.rows;
  });
  return entries;
}

Entries recent(int64_t limit, Keep what) { return fetch(recentSql(), bindRecent(limit), what); }

int64_t eachRecent(int64_t limit, const RowReader& read) { return eachRow(recentSql(), bindRecent(limit), read); }

bool searchFinds(std::string_view query, std::string_view text, std::string_view appName) {
  // The text and name as the insert lowercases them into text_lc and appName_lc, the query as
  // searchPattern does.
  const std::string lower = lowercase(decodeUtf8(query));
  return lowercase(text).find(lower) != std::string::npos || lowercase(appName).find(lower) != std::string::npos;
}

std::string searchPattern(std::string_view query) {
  std::string pattern = "%";
  for (char c : lowercase(decodeUtf8(query))) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

Entries search(std::string_view query, int64_t limit, Keep what) {
  return fetch(searchSql(), bindSearch(query, limit), what);
}

int64_t eachFound(std::string_view query, int64_t limit, const RowReader& read) {
  return eachRow(searchSql(), bindSearch(query, limit), read);
}
