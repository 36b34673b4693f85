// The JSON string writer: a real parser reads its output back to the same bytes.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "quillo_cli/output/json.h"
#include "quillo_cli/text.h"
#include "tests/json_reference.h"

namespace {

constexpr size_t kMaxInput = 4096;

template <unsigned flags>
std::string parsed(const std::string& json) {
  rapidjson::Document document;
  document.Parse<flags>(json.data(), json.size());
  FUZZ_CHECK(!document.HasParseError());
  FUZZ_CHECK(document.IsString());
  return std::string(document.GetString(), document.GetStringLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string json = jsonString(input);
  FUZZ_CHECK(json == '"' + referenceJsonBody(input) + '"');
  FUZZ_CHECK(jsonString(input, JsonScan::words) == json);
  // A stored value: ill-formed UTF-8 replaced as decoding replaces it, then escaped, by both scans.
  const std::string text = decodeUtf8(input);
  const std::string stored = storedJsonString(input);
  FUZZ_CHECK(stored == '"' + referenceJsonBody(text) + '"');
  FUZZ_CHECK(storedJsonString(input, JsonScan::words) == stored);

  // The bytes as they come (the writer passes them through) and as the tool stores text.
  FUZZ_CHECK(parsed<rapidjson::kParseDefaultFlags>(json) == input);
  FUZZ_CHECK(parsed<rapidjson::kParseValidateEncodingFlag>(stored) == text);
  return 0;
}
