// The JSON rendering: an array of objects whose members are all strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillo_cli/store/entry.h"

// Calls `emit` with successive pieces of `text` as the body of a JSON string (no quotes):
// `"`, `\` and control characters escaped, everything else (`/` and non-ASCII) as itself.
template <typename Emit>
void emitJsonString(std::string_view text, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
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
void printJSON(const Entries& entries);
