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
// that waits out Quillo writing at the same time. Fails when the file is missing or unopenable.
sqlite3* openDatabase(bool readOnly);

// Runs one query on a fresh read-only connection: `bind` sets its parameters, and every row
// becomes an Entry. Fails with "query failed: " when the statement cannot be prepared or a
// step ends in an error.
Entries fetch(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind);

// At most `limit` entries, newest first; a negative limit means every entry.
Entries recent(int64_t limit);

// The LIKE pattern that finds `query` (lowercased) anywhere, with \, % and _ escaped by "\".
std::string searchPattern(std::string_view query);

// Entries whose text or application name contains `query`, ignoring case, newest first.
Entries search(std::string_view query, int64_t limit);

// Reads standard input and stores it, trimmed, as a new entry attributed to the terminal.
void addFromStdin();
