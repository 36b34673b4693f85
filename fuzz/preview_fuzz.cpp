// The one-line preview against a slow reference: split, join, then cut by grapheme clusters;
// and its terminal form, which holds no control character but TAB.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quillo_cli/output/list.h"
#include "quillo_cli/text.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr int kClusters = 100;

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> result;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += nextCodePoint(text.substr(i), c);
    result.push_back(c);
  }
  return result;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Byte offsets in `text` where each grapheme cluster starts, by utf8proc alone.
std::vector<size_t> clusterStarts(std::string_view text) {
  std::vector<size_t> starts;
  utf8proc_int32_t state = 0, previous = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t length = nextCodePoint(text.substr(i), c);
    const auto current = static_cast<utf8proc_int32_t>(c);
    if (starts.empty() || utf8proc_grapheme_break_stateful(previous, current, &state)) starts.push_back(i);
    previous = current;
    i += length;
  }
  return starts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = decodeUtf8(raw);

  // Every line, empty ones dropped, joined by " ⏎ ".
  std::vector<std::string> lines(1);
  for (char32_t c : codePoints(text)) {
    if (isLineBreak(c)) lines.emplace_back();
    else appendUtf8(lines.back(), c);
  }
  std::string joined;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!joined.empty()) joined += " \u23CE ";
    joined += line;
  }
  const std::vector<size_t> starts = clusterStarts(joined);
  const std::string expected =
      starts.size() <= kClusters ? joined : joined.substr(0, starts[kClusters]);

  const std::string shown = preview(text);
  FUZZ_CHECK(validUtf8Prefix(shown) == shown.size());
  for (char32_t c : codePoints(shown)) FUZZ_CHECK(!isLineBreak(c));
  FUZZ_CHECK(clusterStarts(shown).size() <= kClusters);
  FUZZ_CHECK(joined.compare(0, shown.size(), shown) == 0);
  FUZZ_CHECK(shown == expected);
  // Lists preview the stored bytes straight away: ill-formed ones show as the decoded text would.
  FUZZ_CHECK(preview(raw) == shown);
  // What a list row shows on a terminal holds no control character but TAB.
  for (char32_t c : codePoints(visibleControls(shown))) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F)));
  return 0;
}
