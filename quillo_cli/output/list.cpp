// The list rendering: one numbered, tab-separated row per entry.
#include "quillo_cli/output/list.h"

#include <utf8proc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quillo_cli/out.h"
#include "quillo_cli/output/list_dates.h"
#include "quillo_cli/text.h"

namespace {

constexpr int kPreviewClusters = 100;

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isPrintableAscii(char32_t c) { return c >= 0x20 && c < 0x7F; }

// The end of the run of printable ASCII in `text` from `start`, looking no further than `limit`:
// eight bytes at a time while a whole word is printable, then byte by byte.
size_t printableAsciiEnd(std::string_view text, size_t start, size_t limit) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  size_t end = start;
  while (end + 8 <= limit) {
    uint64_t word;
    std::memcpy(&word, text.data() + end, 8);
    const uint64_t below = (word - ones * 0x20) & ~word;  // a byte under 0x20 sets its high bit
    const uint64_t above = (word + ones) | word;            // as does 0x7F, or one with it set
    if ((below | above) & highs) break;
    end += 8;
  }
  while (end < limit && isPrintableAscii(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

// Grows the preview one code point at a time while counting grapheme clusters.
struct PreviewBuilder {
  std::string& text;  // the preview is appended here
  int clusters = 0;
  char32_t previous = 0;
  utf8proc_int32_t state = 0;

  // Appends `c` (whose UTF-8 form is `bytes`); false, appending nothing, when `c` would start
  // cluster 101.
  bool take(char32_t c, std::string_view bytes) {
    if (clusters == 0) {
      clusters = 1;
    } else {
      bool boundary;
      if (isPrintableAscii(previous) && isPrintableAscii(c)) {
        boundary = true;  // two plain ASCII characters are always two clusters
      } else {
        boundary = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                    static_cast<utf8proc_int32_t>(c), &state);
      }
      if (boundary) {
        if (clusters == kPreviewClusters) return false;
        ++clusters;
      }
    }
    previous = c;
    text += bytes;
    return true;
  }
};

}  // namespace

void appendPreview(std::string& shown, std::string_view text) {
  PreviewBuilder builder{shown};
  bool breakPending = false;
  for (size_t i = 0; i < text.size();) {
    // Plain ASCII after plain ASCII: every character is a cluster of its own, taken in bulk.
    if (!breakPending && builder.clusters > 0 && isPrintableAscii(builder.previous)) {
      const size_t room = static_cast<size_t>(kPreviewClusters - builder.clusters);
      const size_t end = printableAsciiEnd(text, i, std::min(text.size(), i + room));
      if (end > i) {
        builder.text.append(text.data() + i, end - i);
        builder.clusters += static_cast<int>(end - i);
        builder.previous = static_cast<unsigned char>(text[end - 1]);
        i = end;
        continue;
      }
    }
    char32_t c;
    const size_t length = decodeNext(text.substr(i), c);
    // An ill-formed sequence shows as the replacement character, not as its raw bytes.
    const std::string_view bytes = c == 0xFFFD ? kReplacement : text.substr(i, length);
    if (isLineBreak(c)) {
      // Runs of breaks, and breaks before the first line, join nothing.
      breakPending = builder.clusters > 0;
    } else {
      if (breakPending) {
        breakPending = false;
        if (!builder.take(' ', " ") || !builder.take(0x23CE, "\u23CE") || !builder.take(' ', " ")) break;
      }
      if (!builder.take(c, bytes)) break;
    }
    i += length;
  }
}

std::string preview(std::string_view text) {
  std::string shown;
  appendPreview(shown, text);
  return shown;
}

std::string visibleControls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // U+2400 + c, and U+2421 for DEL.
      const unsigned char picture[3] = {0xE2, 0x90, static_cast<unsigned char>(c == 0x7F ? 0xA1 : 0x80 + c)};
      shown.append(reinterpret_cast<const char*>(picture), 3);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto code = static_cast<unsigned char>(text[++i]);
      shown += "<U+00";
      shown += kHex[code >> 4];
      shown += kHex[code & 0x0F];
      shown += '>';
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

static void appendRow(std::string& row, size_t number, const Entry& entry, const ListDates& dates, bool terminal,
                      bool previewed) {
  row += std::to_string(number);
  row += '\t';
  row += listDate(dates, entry.date);
  row += '\t';
  if (terminal) {
    row += visibleControls(entry.appName);
    row += '\t';
    row += visibleControls(previewed ? std::string(entry.text) : preview(entry.text));
  } else {
    row += entry.appName;
    row += '\t';
    if (previewed) row += entry.text;
    else appendPreview(row, entry.text);
  }
}

std::string listRow(size_t number, const Entry& entry, const ListDates& dates, bool terminal) {
  std::string row;
  appendRow(row, number, entry, dates, terminal, false);
  return row;
}

void printList(std::span<const Entry> entries, bool previewed) {
  const ListDates dates;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  std::string row;
  for (size_t i = 0; i < entries.size(); ++i) {
    row.clear();
    appendRow(row, i + 1, entries[i], dates, terminal, previewed);
    row += '\n';
    out(row);
  }
}
