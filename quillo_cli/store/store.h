// The history database: opening it, the query runner and the two queries that read it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo_cli/store/entry.h"

// The SELECT prefix of every query; its six columns fill the six fields of Entry in order.
inline constexpr std::string_view baseSelect = "SELECT text, date, appName, bundleID, rtf, html FROM items";

// Opens the history database read-only or read-write (never creating it) with a busy timeout
// that waits out Quillo writing at the same time. Fails when the file is missing or is not a
// regular file (a FIFO would block the open), or cannot be opened.
sqlite3* openDatabase(bool readOnly);

// Ends the process with `prefix` and the connection's error message, or with "out of memory"
// when that is what SQLite ran out of.
[[noreturn]] void failStatement(std::string_view prefix, sqlite3* db);

// What a query keeps of its rows; whatever it keeps, it counts every row in Entries::rows.
struct Keep {
  // When set, only what a list row shows: the date, the application name and what this function
  // appends of the text (its preview) in place of the text. A long text then costs no memory
  // beyond SQLite's own.
  void (*shownText)(std::string& shown, std::string_view text) = nullptr;
  // Only the row at this 0-based position, or every row when negative.
  int64_t onlyRow = -1;
};

// Receives each row of a query while it is stepped: an Entry whose texts are the column values
// as SQLite holds them, valid only during the call. They are not checked: ill-formed UTF-8
// comes as stored, NUL characters included. `rtf` is left out.
using RowReader = std::function<void(const Entry& row)>;

// Runs one query on a fresh read-only connection: `bind` sets its parameters, and `read` gets
// every row as it is stepped; returns how many rows there were. Fails with "query failed: " when
// the statement cannot be prepared or a step ends in an error, also after rows were read: a
// reader that prints must hold its output until the query has ended. A write that was
// interrupted (a hot journal) is first rolled back through one read-write open, as any
// writer's next open would; that happens before the first row.
int64_t eachRow(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind, const RowReader& read);

// The same query, with every row read into an Entry as `what` says: texts as well-formed
// UTF-8, ill-formed sequences replaced by U+FFFD.
Entries fetch(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind, Keep what = {});

// At most `limit` entries, newest first; a negative limit means every entry.
Entries recent(int64_t limit, Keep what = {});
int64_t eachRecent(int64_t limit, const RowReader& read);

// What search asks of a row: its text or application name like the pattern of searchPattern,
// bound to both parameters.
inline constexpr std::string_view searchCondition = "text_lc LIKE ? ESCAPE '\\' OR appName_lc LIKE ? ESCAPE '\\'";

// The LIKE pattern that finds `query` (lowercased) anywhere, with \, % and _ escaped by "\".
std::string searchPattern(std::string_view query);

// Whether search finds `query` in an entry of the text `text` and the application name `appName`,
// as searchCondition does in a row: the lowercase query in the lowercase text or name. `text` and
// `appName` must be well-formed UTF-8, as an entry written is.
bool searchFinds(std::string_view query, std::string_view text, std::string_view appName);

// Entries whose text or application name contains `query`, ignoring case, newest first.
Entries search(std::string_view query, int64_t limit, Keep what = {});
int64_t eachFound(std::string_view query, int64_t limit, const RowReader& read);

// Reads standard input and stores it, trimmed, as a new entry attributed to the terminal.
// SIGINT, SIGTERM and SIGHUP during the insert roll it back and fail with one line.
void addFromStdin();
