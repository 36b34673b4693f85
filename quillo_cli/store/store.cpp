// Opening the history database and reading entries from it.
#include "quillo_cli/store/store.h"

#include <sys/stat.h>

#include "quillo_cli/cli.h"
#include "quillo_cli/store/location.h"
#include "quillo_cli/text.h"

sqlite3* openDatabase(bool readOnly) {
  const std::string path = historyDatabasePath();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) fail("no history database at " + path + " — has Quillo run yet?");
  sqlite3* db = nullptr;
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK || !db) fail("could not open " + path);
  // Quillo may be writing the file at the same time: wait up to five seconds for its locks.
  sqlite3_busy_timeout(db, 5000);
  return db;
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

static std::string errorMessage(sqlite3* db) { return decodeUtf8(sqlite3_errmsg(db)); }

Entries fetch(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3* db = openDatabase(true);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    fail("query failed: " + errorMessage(db));
  bind(statement);
  Entries entries;
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    Entry entry;
    entry.text = columnText(entries, statement, 0);
    entry.date = sqlite3_column_double(statement, 1);
    entry.appName = columnText(entries, statement, 2);
    entry.bundleID = columnText(entries, statement, 3);
    if (const void* rtf = sqlite3_column_blob(statement, 4))
      entry.rtf = keep(entries, {static_cast<const char*>(rtf), static_cast<size_t>(sqlite3_column_bytes(statement, 4))});
    if (sqlite3_column_type(statement, 5) != SQLITE_NULL) entry.html = columnText(entries, statement, 5);
    entries.list.push_back(entry);
  }
  // A corrupt page or a lock that outlasts the busy timeout must not pass for a short result.
  if (result != SQLITE_DONE) fail("query failed: " + errorMessage(db));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return entries;
}

Entries recent(int64_t limit) {
  static const std::string sql = std::string(baseSelect) + " ORDER BY date DESC LIMIT ?";
  return fetch(sql, [limit](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, limit); });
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

Entries search(std::string_view query, int64_t limit) {
  static const std::string sql = std::string(baseSelect) +
                                 " WHERE text_lc LIKE ? ESCAPE '\\' OR appName_lc LIKE ? ESCAPE '\\'\n"
                                 "ORDER BY date DESC LIMIT ?";
  const std::string pattern = searchPattern(query);
  return fetch(sql, [&pattern, limit](sqlite3_stmt* statement) {
    sqlite3_bind_text(statement, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, limit);
  });
}
