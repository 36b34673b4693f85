// JSON's escaping written out byte by byte, the reference the fast escaper is checked against:
// the two-character forms JSON has, \u00XX for the other controls, every other byte as itself.
#pragma once

#include <string>
#include <string_view>

inline std::string referenceJsonBody(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string body;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') body += {'\\', c};
    else if (c == '\n') body += "\\n";
    else if (c == '\r') body += "\\r";
    else if (c == '\t') body += "\\t";
    else if (c == '\b') body += "\\b";
    else if (c == '\f') body += "\\f";
    else if (byte < 0x20) body += {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
    else body += c;
  }
  return body;
}
