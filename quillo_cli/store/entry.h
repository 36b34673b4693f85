// One history entry as the queries return it, and the list that holds entries with their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quillo_cli/store/memory.h"

// One history entry. Its texts point into the storage of the Entries that returned it (or, in
// tests, at literals).
struct Entry {
  std::string_view text;
  double date = 0;  // seconds since 1970-01-01 00:00:00 UTC, with fraction
  std::string_view appName;
  std::string_view bundleID;
  std::optional<std::string_view> rtf;  // raw bytes; absent for NULL and for an empty blob
  std::optional<std::string_view> html;
};

// Entries in query order, and the storage their bytes live in: a few large blocks rather than
// several small allocations per entry, so that a long history reads at the speed of memcpy.
struct Entries {
  std::vector<Entry, LargeAllocator<Entry>> list;
  std::vector<std::unique_ptr<char[], decltype(&std::free)>> storage;
  char* unused = nullptr;  // the free end of the newest shared block
  size_t unusedSize = 0;
  size_t sharedBlocks = 0;  // how many shared blocks there are; each is twice the one before
  int64_t rows = 0;         // how many rows the query returned, kept in `list` or only counted
};

// Copies `bytes` into the storage of `entries` and returns the copy (never a null view, also
// for empty bytes).
std::string_view keep(Entries& entries, std::string_view bytes);
