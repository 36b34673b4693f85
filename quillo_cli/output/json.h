// The JSON rendering: an array of objects whose members are all strings.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <span>

#include "quillo_cli/store/entry.h"

// Calls `emit` with successive pieces of `text` as the body of a JSON string (no quotes):
// `"`, `\` and control characters escaped, everything else (`/` and non-ASCII) as itself.
template <typename Emit>
void emitJsonString(std::string_view text, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none is a control character, '"' or '\\'.
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      const uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
      const uint64_t special = (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                                ((backslash - ones) & ~backslash)) & highs;
      if (special) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > start) emit(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': emit(std::string_view("\\\"")); break;
      case '\\': emit(std::string_view("\\\\")); break;
      case '\n': emit(std::string_view("\\n")); break;
      case '\r': emit(std::string_view("\\r")); break;
      case '\t': emit(std::string_view("\\t")); break;
      case '\b': emit(std::string_view("\\b")); break;
      case '\f': emit(std::string_view("\\f")); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        emit(std::string_view(escape, 6));
      }
    }
  }
  if (start < text.size()) emit(text.substr(start));
}

// `text` as a quoted JSON string.
std::string jsonString(std::string_view text);

// Writes the entries as a pretty-printed JSON array, keys sorted, and a line feed to standard
// output, streaming each value straight from its entry.
void printJSON(std::span<const Entry> entries);
