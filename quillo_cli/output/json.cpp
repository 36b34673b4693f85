// The JSON rendering: an array of objects whose members are all strings.
#include "quillo_cli/output/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillo_cli/out.h"
#include "quillo_cli/output/dates.h"
#include "quillo_cli/store/memory.h"
#include "quillo_cli/text.h"

namespace {

// The escaper stores whole scan blocks and whole table entries past the bytes that count: every
// write needs this much room beyond its worst case.
constexpr size_t kSlack = 16;
// The most one byte of text grows to: \u00XX.
constexpr size_t kMostPerByte = 6;

// The escaped form of every byte JSON requires escaped (they are all below 0x5D), padded to
// eight bytes so that one fixed-size copy writes any of them.
struct Escape {
  char bytes[8];
  size_t size;
};

constexpr std::array<Escape, 0x5D> kEscapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 0x5D> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}();

// Eight bytes in a machine word: a byte is flagged (its high bit set in the mask) when it is a
// control character, '"' or '\\', and with kNonAscii also when it is not ASCII. Bytes after
// a flagged one may be flagged wrongly (a borrow runs on), so only the first flag counts.
struct WordScan {
  static constexpr size_t kWidth = 8;
  using Mask = uint64_t;

  template <bool kNonAscii>
  static Mask flags(const char* bytes) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    // The first byte in the lowest place, where a borrow starts and never reaches back from.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
    uint64_t flagged = ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    if (kNonAscii) flagged |= word;
    return flagged & highs;
  }

  static size_t first(Mask mask) { return static_cast<size_t>(std::countr_zero(mask)) / 8; }
};

#if defined(__SSE2__)
// Sixteen bytes in a vector register, flagged as WordScan flags them; every flag is exact.
struct VectorScan {
  static constexpr size_t kWidth = 16;
  using Mask = uint32_t;

  template <bool kNonAscii>
  static Mask flags(const char* bytes) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // Below 0x20 exactly when the unsigned minimum with 0x1F leaves the byte as it is.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    const __m128i flagged = _mm_or_si128(control, _mm_or_si128(quote, backslash));
    if (kNonAscii) return static_cast<Mask>(_mm_movemask_epi8(_mm_or_si128(flagged, block)));
    return static_cast<Mask>(_mm_movemask_epi8(flagged));
  }

  static size_t first(Mask mask) { return static_cast<size_t>(std::countr_zero(mask)); }
};
using WidestScan = VectorScan;
#else
using WidestScan = WordScan;
#endif

// The length of the well-formed UTF-8 sequence of more than one byte at `s` (of `n` bytes, n > 0),
// or 0 when the bytes there start none: Unicode's table of well-formed byte sequences, as
// validUtf8Prefix reads it, inline here because it runs for every such character of a text.
size_t sequenceLength(const unsigned char* s, size_t n) {
  const unsigned char lead = s[0];
  auto continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if (lead >= 0xC2 && lead <= 0xDF) return n >= 2 && continuation(s[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (n < 3 || !continuation(s[2])) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    return s[1] >= low && s[1] <= high ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (n < 4 || !continuation(s[2]) || !continuation(s[3])) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= low && s[1] <= high ? 4 : 0;
  }
  return 0;
}

// Escapes `text` to `out`, which has room for kMostPerByte bytes per byte of text and kSlack more.
// Blocks are copied whole, escapes or not, and the output then moves on by as much as counts.
// With kCheckUtf8, each byte beyond ASCII must start a well-formed sequence, which is copied
// whole; it stops before the first that does not. Returns the end of the output and sets `taken`
// to how many bytes of text it took.
template <typename Scan, bool kCheckUtf8>
char* escape(char* out, std::string_view text, size_t& taken) {
  constexpr size_t width = Scan::kWidth;
  const char* const bytes = text.data();
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    typename Scan::Mask mask;
    if (size - i >= width) {
      mask = Scan::template flags<kCheckUtf8>(bytes + i);
      std::memcpy(out, bytes + i, width);
      if (mask == 0) {
        out += width;
        i += width;
        continue;
      }
    } else {
      // The last bytes, in a block padded with spaces (which need no escape): nothing is read
      // beyond the text.
      char tail[width];
      std::memset(tail, ' ', width);
      std::memcpy(tail, bytes + i, size - i);
      mask = Scan::template flags<kCheckUtf8>(tail);
      std::memcpy(out, tail, width);
      if (mask == 0) {
        out += size - i;
        i = size;
        break;
      }
    }
    const size_t run = Scan::first(mask);
    out += run;
    i += run;
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (kCheckUtf8 && c >= 0x80) {
      const size_t length = sequenceLength(reinterpret_cast<const unsigned char*>(bytes + i), size - i);
      if (length == 0) break;
      for (size_t k = 0; k < length; ++k) out[k] = bytes[i + k];
      out += length;
      i += length;
      continue;
    }
    const Escape& escaped = kEscapes[c];
    std::memcpy(out, escaped.bytes, sizeof escaped.bytes);
    out += escaped.size;
    ++i;
  }
  taken = i;
  return out;
}

// The bytes a stored value is written as, handed to `escape(text, checkUtf8)` (which returns how
// many bytes it took): checked for well-formed UTF-8 as they are escaped, and from the first
// ill-formed sequence on replaced as decodeUtf8 replaces them. What came before is a run of whole
// well-formed sequences, which decodes to itself, so decoding the rest alone gives what decoding
// the whole would. Texts are almost always well-formed and then read once.
template <typename Escape>
void escapeStored(std::string_view bytes, Escape&& escape) {
  const size_t wellFormed = escape(bytes, true);
  if (wellFormed < bytes.size()) escape(decodeUtf8(bytes.substr(wellFormed)), false);
}

// `text` quoted through `Scan`, as a stored value when `stored`.
template <typename Scan>
std::string quoted(std::string_view text, bool stored) {
  std::string json(1, '"');
  auto escapeText = [&json](std::string_view piece, bool checkUtf8) {
    const size_t start = json.size();
    json.resize(start + piece.size() * kMostPerByte + kSlack);
    size_t taken;
    char* const end = checkUtf8 ? escape<Scan, true>(json.data() + start, piece, taken)
                                : escape<Scan, false>(json.data() + start, piece, taken);
    json.resize(static_cast<size_t>(end - json.data()));
    return taken;
  };
  if (stored) escapeStored(text, escapeText);
  else escapeText(text, false);
  json += '"';
  return json;
}

// Ends the newest block where it is filled and starts one with room for at least `bytes`. Blocks
// double from 64 KiB to 4 MiB, so that a short document costs little and a long one few blocks.
void startBlock(JsonDocument& document, size_t bytes) {
  if (!document.blocks.empty()) {
    JsonDocument::Block& newest = document.blocks.back();
    newest.size = static_cast<size_t>(document.next - newest.bytes.get());
  }
  auto blockSize = [&document] { return size_t{64 << 10} << std::min<size_t>(document.blocks.size(), 6); };
  size_t size = std::max(bytes, blockSize());
  char* block = nullptr;
  if (document.ahead.size >= size) {
    size = document.ahead.size;
    block = static_cast<char*>(takeAhead(document.ahead));
  }
  if (!block) {
    dropAhead(document.ahead);
    block = static_cast<char*>(allocateLarge(size));
  }
  document.blocks.push_back({{block, &std::free}, 0});
  document.next = block;
  document.end = block + size;
  // Fresh memory costs a page fault per page at its first write; for large blocks a helper
  // thread takes those faults while this block fills.
  if (blockSize() >= kLargePage) prepareAhead(document.ahead, blockSize());
}

size_t room(const JsonDocument& document) { return static_cast<size_t>(document.end - document.next); }

void put(JsonDocument& document, std::string_view bytes) {
  if (room(document) < bytes.size()) startBlock(document, bytes.size());
  std::memcpy(document.next, bytes.data(), bytes.size());
  document.next += bytes.size();
}

// Escapes `text` into the document in pieces that fit the room left in its blocks, so that no
// block is reserved for a worst case the text never reaches. Returns how many bytes it took.
template <bool kCheckUtf8>
size_t putEscaped(JsonDocument& document, std::string_view text) {
  // A piece this short is not worth ending a block for; a longer text starts a new one instead.
  constexpr size_t kShortestPiece = 256;
  size_t taken = 0;
  while (taken < text.size()) {
    const size_t left = text.size() - taken;
    const size_t fits = room(document) < kSlack ? 0 : (room(document) - kSlack) / kMostPerByte;
    if (fits < std::min(left, kShortestPiece)) {
      startBlock(document, kShortestPiece * kMostPerByte + kSlack);
      continue;
    }
    const std::string_view piece = text.substr(taken, std::min(left, fits));
    size_t pieceTaken;
    document.next = escape<WidestScan, kCheckUtf8>(document.next, piece, pieceTaken);
    taken += pieceTaken;
    // A sequence cut by the end of a piece is not ill-formed: the next piece starts with it, and
    // the rest of the text is not copied to be decoded.
    const bool cut = kCheckUtf8 && piece.size() < left && piece.size() - pieceTaken < 4;
    if (pieceTaken < piece.size() && !cut) break;
  }
  return taken;
}

void putValue(JsonDocument& document, std::string_view text, Texts texts) {
  if (texts == Texts::wellFormed) {
    putEscaped<false>(document, text);
    return;
  }
  escapeStored(text, [&document](std::string_view piece, bool checkUtf8) {
    return checkUtf8 ? putEscaped<true>(document, piece) : putEscaped<false>(document, piece);
  });
}

// "YYYY-MM-DDTHH:MM:SSZ", as isoDate gives it; the date part is formatted once per day.
void putDate(JsonDocument& document, double date) {
  const long long seconds = clampedSeconds(date);
  long long day = seconds / 86400, second = seconds % 86400;
  if (second < 0) {
    second += 86400;
    --day;
  }
  if (!document.hasDay || day != document.day) {
    const std::string midnight = isoDate(static_cast<double>(day * 86400));
    std::memcpy(document.dayPrefix, midnight.data(), sizeof document.dayPrefix);
    document.day = day;
    document.hasDay = true;
  }
  const int fields[3] = {static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                         static_cast<int>(second % 60)};
  char text[20];
  std::memcpy(text, document.dayPrefix, sizeof document.dayPrefix);
  for (int i = 0; i < 3; ++i) {
    text[11 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
    text[12 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
    text[13 + 3 * i] = i < 2 ? ':' : 'Z';
  }
  put(document, {text, sizeof text});
}

}  // namespace

std::string jsonString(std::string_view text, JsonScan scan) {
  return scan == JsonScan::words ? quoted<WordScan>(text, false) : quoted<WidestScan>(text, false);
}

std::string storedJsonString(std::string_view bytes, JsonScan scan) {
  return scan == JsonScan::words ? quoted<WordScan>(bytes, true) : quoted<WidestScan>(bytes, true);
}

void appendJSON(JsonDocument& document, const Entry& entry, Texts texts) {
  // Keys in ascending order: app, bundleID, date, html, text. The array opens with the first
  // entry, and each entry but the first closes the one before.
  put(document, document.entries++ == 0 ? "[\n  {\n    \"app\" : \"" : ",\n  {\n    \"app\" : \"");
  putValue(document, entry.appName, texts);
  put(document, "\",\n    \"bundleID\" : \"");
  putValue(document, entry.bundleID, texts);
  put(document, "\",\n    \"date\" : \"");
  putDate(document, entry.date);
  if (entry.html) {
    put(document, "\",\n    \"html\" : \"");
    putValue(document, *entry.html, texts);
  }
  put(document, "\",\n    \"text\" : \"");
  putValue(document, entry.text, texts);
  put(document, "\"\n  }");
}

void printJSON(JsonDocument& document) {
  dropAhead(document.ahead);
  put(document, document.entries == 0 ? "[]\n" : "\n]\n");
  document.blocks.back().size = static_cast<size_t>(document.next - document.blocks.back().bytes.get());
  for (const JsonDocument::Block& block : document.blocks) out({block.bytes.get(), block.size});
}

void printJSON(std::span<const Entry> entries) {
  JsonDocument document;
  for (const Entry& entry : entries) appendJSON(document, entry);
  printJSON(document);
}
