// JSON strings, checked by a real JSON parser.
#include "quillo_cli/output/json.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"c:\\tmp", R"("c:\\tmp")"},
      {"a/b </script>", R"("a/b </script>")"},
      {"line\nnext\ttab\r\b\f", R"("line\nnext\ttab\r\b\f")"},
      {std::string("nul\0here", 8), R"("nul\u0000here")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\xC3\xA4 \xE2\x8F\x8E \xF0\x9F\x98\x80", "\"\xC3\xA4 \xE2\x8F\x8E \xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.text), c.json);
}

TEST(JsonString, ParsesBackToTheSameText) {
  std::string every;
  for (int c = 0; c < 128; ++c) every += static_cast<char>(c);
  every += "\xC3\xA4\xE2\x80\xA8\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  for (const std::string& text : {every, std::string("\\\"\\\""), std::string(100000, '"')}) {
    rapidjson::Document document;
    const std::string json = jsonString(text);
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
    ASSERT_FALSE(document.HasParseError());
    ASSERT_TRUE(document.IsString());
    EXPECT_EQ(std::string(document.GetString(), document.GetStringLength()), text);
  }
}
