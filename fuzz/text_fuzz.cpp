// UTF-8 decoding with replacement, lowercasing and trimming against a reference decoder.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quillo_cli/text.h"

namespace {

constexpr size_t kMaxInput = 4096;

std::string encode(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  std::string bytes;
  // Continuation bytes from the end; the lead byte gets what remains under its length marker.
  const int length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  for (int k = 1; k < length; ++k) {
    bytes.insert(bytes.begin(), static_cast<char>(0x80 | (c & 0x3F)));
    c >>= 6;
  }
  const unsigned marker = (0xF00u >> length) & 0xFF;  // 0xC0, 0xE0 or 0xF0
  bytes.insert(bytes.begin(), static_cast<char>(marker | c));
  return bytes;
}

bool isScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Proper prefixes of every scalar's encoding, by length 1 to 3, indexed by their bytes.
std::vector<bool> prefixes[4];

uint32_t key(const unsigned char* s, size_t length) {
  uint32_t value = 0;
  for (size_t k = 0; k < length; ++k) value = value << 8 | s[k];
  return value;
}

// Length of the well-formed sequence at `s`, or 0: decode by the lead byte's count of high ones
// whatever the bits say, then accept only if the value is a scalar that encodes back to the bytes.
size_t completeAt(const unsigned char* s, size_t n, char32_t& value) {
  int ones = 0;
  while (ones < 8 && (s[0] << ones & 0x80)) ++ones;
  if (ones == 1 || ones > 4) return 0;
  const size_t length = ones == 0 ? 1 : static_cast<size_t>(ones);
  if (length > n) return 0;
  value = s[0] & (0x7F >> ones);
  for (size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    value = value << 6 | (s[k] & 0x3F);
  }
  if (!isScalar(value)) return 0;
  if (encode(value) != std::string_view(reinterpret_cast<const char*>(s), length)) return 0;
  return length;
}

struct Reference {
  std::string text;          // the input with replacements
  size_t validPrefix = 0;    // where the first replacement went
  std::vector<char32_t> codePoints;
};

Reference referenceDecode(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  Reference result;
  result.validPrefix = n;
  for (size_t i = 0; i < n;) {
    char32_t value;
    const size_t length = completeAt(s + i, n - i, value);
    if (length) {
      result.text.append(bytes.data() + i, length);
      result.codePoints.push_back(value);
      i += length;
      continue;
    }
    if (result.validPrefix == n) result.validPrefix = i;
    size_t subpart = 1;
    for (size_t m = 3; m >= 2; --m)
      if (i + m <= n && prefixes[m][key(s + i, m)]) {
        subpart = m;
        break;
      }
    result.text += kReplacement;
    result.codePoints.push_back(0xFFFD);
    i += subpart;
  }
  return result;
}

bool referenceTrimmable(char32_t c) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

bool allTrimmable(std::string_view text) {
  for (char32_t c : referenceDecode(text).codePoints)
    if (!referenceTrimmable(c)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prefixes[1].assign(1u << 8, false);
  prefixes[2].assign(1u << 16, false);
  prefixes[3].assign(1u << 24, false);
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!isScalar(c)) continue;
    const std::string bytes = encode(c);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t m = 1; m < bytes.size(); ++m) prefixes[m][key(s, m)] = true;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Validation, from every alignment of the eight-byte fast path.
  for (size_t start = 0; start < 8 && start <= size; ++start)
    FUZZ_CHECK(validUtf8Prefix(input.substr(start)) == referenceDecode(input.substr(start)).validPrefix);

  // Decoding: the reference's replacements, well-formed, unchanged when valid, idempotent.
  const Reference reference = referenceDecode(input);
  const std::string text = decodeUtf8(input);
  FUZZ_CHECK(text == reference.text);
  FUZZ_CHECK(validUtf8Prefix(text) == text.size());
  if (reference.validPrefix == size) FUZZ_CHECK(text == input);
  FUZZ_CHECK(decodeUtf8(text) == text);

  // Code point iteration and encoding.
  std::string reencoded;
  size_t index = 0;
  for (size_t i = 0; i < text.size(); ++index) {
    char32_t c;
    i += nextCodePoint(std::string_view(text).substr(i), c);
    FUZZ_CHECK(index < reference.codePoints.size() && c == reference.codePoints[index]);
    appendUtf8(reencoded, c);
    FUZZ_CHECK(isTrimmable(c) == referenceTrimmable(c));
  }
  FUZZ_CHECK(index == reference.codePoints.size());
  FUZZ_CHECK(reencoded == text);

  // Lowercasing: each scalar by itself through utf8proc, with U+0130 as the one two-scalar case.
  std::string expected;
  for (char32_t c : reference.codePoints)
    expected += c == 0x130 ? std::string("i\xCC\x87")
                           : encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  const std::string lower = lowercase(text);
  FUZZ_CHECK(lower == expected);
  FUZZ_CHECK(validUtf8Prefix(lower) == lower.size());
  FUZZ_CHECK(lowercase(lower) == lower);
  if (reference.validPrefix == size) {
    bool ascii = true;
    for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      FUZZ_CHECK(lower.size() == input.size());
      for (size_t i = 0; i < input.size(); ++i)
        FUZZ_CHECK(lower[i] == (input[i] >= 'A' && input[i] <= 'Z' ? input[i] + 32 : input[i]));
    }
  }

  // Trimming: a piece of the text whose ends stay and whose cut-off parts are all white space.
  const std::string_view whole(text);
  const std::string_view trimmed = trim(whole);
  const size_t front = trimmed.empty() ? whole.size() : static_cast<size_t>(trimmed.data() - whole.data());
  FUZZ_CHECK(front <= whole.size() && trimmed.size() <= whole.size() - front);
  FUZZ_CHECK(whole.substr(front, trimmed.size()) == trimmed);
  const std::string_view head = whole.substr(0, front);
  const std::string_view tail = whole.substr(front + trimmed.size());
  FUZZ_CHECK(validUtf8Prefix(head) == head.size() && validUtf8Prefix(trimmed) == trimmed.size());
  FUZZ_CHECK(allTrimmable(head) && allTrimmable(tail));
  if (!trimmed.empty()) {
    const std::vector<char32_t> kept = referenceDecode(trimmed).codePoints;
    FUZZ_CHECK(!referenceTrimmable(kept.front()) && !referenceTrimmable(kept.back()));
  }
  return 0;
}
