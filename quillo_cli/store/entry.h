// One history entry as the queries return it.
#pragma once

#include <optional>
#include <vector>
#include <string>

struct Entry {
  std::string text;
  double date = 0;  // seconds since 1970-01-01 00:00:00 UTC, with fraction
  std::string appName;
  std::string bundleID;
  std::optional<std::string> rtf;  // raw bytes; absent for NULL and for an empty blob
  std::optional<std::string> html;
};

// Entries in query order, as the queries return them.
using Entries = std::vector<Entry>;
