// The JSON rendering: an array of objects whose members are all strings.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "quillo_cli/store/entry.h"
#include "quillo_cli/store/memory.h"

// How a string is searched for the bytes JSON must escape: the widest way this build has, or
// eight bytes in a machine word, the way every platform can (for the tests of that path).
enum class JsonScan { widest, words };

// `text` as a quoted JSON string: `"`, `\` and control characters escaped, every other byte
// (`/`, non-ASCII, also ill-formed UTF-8) as itself.
std::string jsonString(std::string_view text, JsonScan scan = JsonScan::widest);

// `bytes` as the rendering writes a stored value: its ill-formed UTF-8 replaced as decodeUtf8
// replaces it, then quoted as jsonString quotes it.
std::string storedJsonString(std::string_view bytes, JsonScan scan = JsonScan::widest);

// A JSON array rendered in memory entry by entry, then printed whole: a query that fails
// half-way has printed nothing of it. Its bytes are in blocks that are never moved or copied,
// so the document costs its own size and little more.
struct JsonDocument {
  struct Block {
    std::unique_ptr<char[], decltype(&std::free)> bytes;
    size_t size = 0;  // how much of it is filled; for the newest block, up to `next`
  };
  std::vector<Block> blocks;
  char* next = nullptr;  // the free part of the newest block
  char* end = nullptr;
  size_t entries = 0;
  // Consecutive entries mostly share a day: its "YYYY-MM-DDT" is formatted once.
  long long day = 0;
  char dayPrefix[11] = {};
  bool hasDay = false;
  // Once the blocks are large, the next one is made resident while this one fills.
  ResidentAhead ahead;

  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  ~JsonDocument() { dropAhead(ahead); }
};

// How the texts of the entries handed to appendJSON are: well-formed UTF-8 already (as fetch
// returns them), or as SQLite holds them, to be checked and, where ill-formed, replaced as
// decodeUtf8 would.
enum class Texts { wellFormed, asStored };

// Renders one entry after the others: an object with the keys app, bundleID, date, html (when
// the entry has one) and text, pretty-printed.
void appendJSON(JsonDocument& document, const Entry& entry, Texts texts = Texts::wellFormed);

// Writes the document, an empty array when no entry came, and a line feed to standard output.
void printJSON(JsonDocument& document);

// Writes the entries as a JSON document, as appendJSON and printJSON do.
void printJSON(std::span<const Entry> entries);
