// The integer-argument rule and option extraction against slow models.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quillo_cli/cli.h"

namespace {

constexpr size_t kMaxInput = 1024;

// The rule spelled out: the shape [+-]?[0-9]+ first, then the value in 128 bits, then the range.
std::optional<int64_t> referenceInteger(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  const bool negative = text[0] == '-';
  while (i + 1 < text.size() && text[i] == '0') ++i;  // leading zeros add nothing
  if (text.size() - i > 19) return std::nullopt;      // 10^19 is beyond the range either way
  __int128 value = 0;
  for (; i < text.size(); ++i) value = value * 10 + (text[i] - '0');
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

// The input is a list of arguments separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(parseInteger(input) == referenceInteger(input));

  std::vector<std::string> list;
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    list.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const std::string& argument : list) FUZZ_CHECK(parseInteger(argument) == referenceInteger(argument));

  // The model: the first "-n" and the argument after it are removed, that argument is the value.
  // A missing or malformed value ends the process, so only well-formed lists reach intFlag.
  size_t first = 0;
  while (first < list.size() && list[first] != "-n") ++first;
  std::vector<std::string> expected = list;
  int64_t value = -20;
  if (first < list.size()) {
    if (first + 1 == list.size()) return 0;
    const std::optional<int64_t> parsed = referenceInteger(list[first + 1]);
    if (!parsed) return 0;
    value = *parsed;
    expected.erase(expected.begin() + static_cast<ptrdiff_t>(first),
                   expected.begin() + static_cast<ptrdiff_t>(first) + 2);
  }
  FUZZ_CHECK(intFlag("-n", list, -20) == value);
  FUZZ_CHECK(list == expected);
  return 0;
}
