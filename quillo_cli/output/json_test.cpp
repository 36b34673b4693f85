// JSON strings and documents, checked against a byte-by-byte escaper and by a real JSON parser.
#include "quillo_cli/output/json.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>

#include "quillo_cli/out.h"
#include "quillo_cli/output/dates.h"
#include "quillo_cli/text.h"
#include "tests/json_reference.h"

namespace {

constexpr JsonScan kScans[] = {JsonScan::widest, JsonScan::words};

// A JSON string as the reference escaper writes it.
std::string referenceString(std::string_view text) { return '"' + referenceJsonBody(text) + '"'; }

// A stored value as it must be rendered: decoded, then escaped.
std::string expectedStored(std::string_view bytes) { return referenceString(decodeUtf8(bytes)); }

// What printJSON writes to standard output.
std::string printed(JsonDocument& document) {
  testing::internal::CaptureStdout();
  printJSON(document);
  flushOut();
  return testing::internal::GetCapturedStdout();
}

Entry entry(std::string_view text, double date, std::string_view appName = "", std::string_view bundleID = "",
            std::optional<std::string_view> html = {}) {
  return {text, date, appName, bundleID, {}, html};
}

std::string repeat(std::string_view piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

}  // namespace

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
      // Escapes on both sides of the 8- and 16-byte blocks, and in the last, shorter one.
      {"0123456\"89abcde\\0123456789abcdef\n", R"("0123456\"89abcde\\0123456789abcdef\n")"},
      {"0123456789abcdef0123456789abcd\"", R"("0123456789abcdef0123456789abcd\"")"},
      {"\"0123456789abcdef", R"("\"0123456789abcdef")"},
      // Ill-formed UTF-8 passes through: only a stored value is checked.
      {"\xFF\xC3 \x80", "\"\xFF\xC3 \x80\""},
  };
  for (JsonScan scan : kScans) {
    for (const Case& c : cases) EXPECT_EQ(jsonString(c.text, scan), c.json) << c.text;
  }
}

TEST(JsonString, EveryByteAtEveryPositionOfABlock) {
  for (JsonScan scan : kScans) {
    for (int byte = 0; byte < 256; ++byte) {
      for (size_t before = 0; before <= 33; ++before) {
        for (size_t after : {0, 1, 7, 8, 15, 16, 17}) {
          const std::string text = std::string(before, 'a') + static_cast<char>(byte) + std::string(after, 'b');
          ASSERT_EQ(jsonString(text, scan), referenceString(text)) << byte << " " << before << " " << after;
        }
      }
    }
  }
}

TEST(JsonString, ParsesBackToTheSameText) {
  std::string every;
  for (int c = 0; c < 128; ++c) every += static_cast<char>(c);
  every += "\xC3\xA4\xE2\x80\xA8\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  for (JsonScan scan : kScans) {
    for (const std::string& text : {every, std::string("\\\"\\\""), std::string(100000, '"')}) {
      rapidjson::Document document;
      const std::string json = jsonString(text, scan);
      document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
      ASSERT_FALSE(document.HasParseError());
      ASSERT_TRUE(document.IsString());
      EXPECT_EQ(std::string(document.GetString(), document.GetStringLength()), text);
    }
  }
}

TEST(StoredJsonString, ReplacesIllFormedUtf8AsDecodingDoes) {
  struct Case {
    std::string bytes, json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\uFFFDb\""},
      {"\xC0\xAF", "\"\uFFFD\uFFFD\""},
      {"\xE2\x82", "\"\uFFFD\""},
      {"\xE2\x82\"", "\"\uFFFD\\\"\""},
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"\xF4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"\xF0\x9F\x98", "\"\uFFFD\""},
      {"ok\n\xC3\xA4\x80\ttail\\", "\"ok\\n\xC3\xA4\uFFFD\\ttail\\\\\""},
      {std::string("\0\xC3", 2), "\"\\u0000\uFFFD\""},
  };
  for (JsonScan scan : kScans) {
    for (const Case& c : cases) EXPECT_EQ(storedJsonString(c.bytes, scan), c.json) << c.bytes;
  }
}

TEST(StoredJsonString, EverySequenceOfOneToFourBytesAtBlockEdges) {
  // Every byte pair; every byte, second byte and a boundary third for the three-byte leads; the
  // range boundaries of every position for the four-byte ones. Each at the start, across the
  // end of a 16-byte block and as the last bytes of a text.
  const unsigned char edges[] = {0x00, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> sequences;
  for (int a = 0; a < 256; ++a) {
    sequences.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      const std::string pair = {static_cast<char>(a), static_cast<char>(b)};
      sequences.push_back(pair);
      if (a >= 0xE0 && a <= 0xEF)
        for (unsigned char c : edges) sequences.push_back(pair + static_cast<char>(c));
    }
  }
  for (int a = 0xF0; a <= 0xF5; ++a)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges)
          sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
  for (JsonScan scan : kScans) {
    for (const std::string& sequence : sequences) {
      for (size_t before : {0, 14, 15}) {
        for (const std::string& after : {std::string(), std::string("z"), std::string(20, 'z')}) {
          const std::string bytes = std::string(before, 'a') + sequence + after;
          ASSERT_EQ(storedJsonString(bytes, scan), expectedStored(bytes)) << testing::PrintToString(bytes);
        }
      }
    }
  }
}

TEST(JsonDocument, PrintsEntriesPrettyWithSortedKeys) {
  struct Case {
    std::vector<Entry> entries;
    std::string json;
  };
  const Case cases[] = {
      {{}, "[]\n"},
      {{entry("t", 0, "A", "b")},
       "[\n  {\n    \"app\" : \"A\",\n    \"bundleID\" : \"b\",\n    \"date\" : \"1970-01-01T00:00:00Z\",\n"
       "    \"text\" : \"t\"\n  }\n]\n"},
      {{entry("x\"", 1714555801.75, "", "", "<b>"), entry("", -1, "", "", "")},
       "[\n  {\n    \"app\" : \"\",\n    \"bundleID\" : \"\",\n    \"date\" : \"2024-05-01T09:30:01Z\",\n"
       "    \"html\" : \"<b>\",\n    \"text\" : \"x\\\"\"\n  },\n"
       "  {\n    \"app\" : \"\",\n    \"bundleID\" : \"\",\n    \"date\" : \"1969-12-31T23:59:59Z\",\n"
       "    \"html\" : \"\",\n    \"text\" : \"\"\n  }\n]\n"},
  };
  for (const Case& c : cases) {
    for (Texts texts : {Texts::wellFormed, Texts::asStored}) {
      JsonDocument document;
      for (const Entry& e : c.entries) appendJSON(document, e, texts);
      EXPECT_EQ(printed(document), c.json);
    }
  }
}

TEST(JsonDocument, DatesAreTheIsoDatesOfEveryEntry) {
  // Runs of one day, days going back and forth, and dates beyond the calendar.
  const double dates[] = {0, 59.9, 86399.99, 86400, -0.5, -86400, -86401, 1714555800, 1714555800, 1714600000,
                          1714555801, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::nan(""), 253402300799.0, -62135596800.0};
  JsonDocument document;
  for (double date : dates) appendJSON(document, entry("", date));
  const std::string json = printed(document);
  rapidjson::Document parsed;
  parsed.Parse(json.data(), json.size());
  ASSERT_TRUE(parsed.IsArray());
  ASSERT_EQ(parsed.Size(), std::size(dates));
  for (rapidjson::SizeType i = 0; i < parsed.Size(); ++i)
    EXPECT_EQ(parsed[i]["date"].GetString(), isoDate(dates[i])) << i;
}

TEST(JsonDocument, LongStoredTextsReadBackAcrossBlocks) {
  // Texts far longer than the first blocks, in which characters of every length, escapes and
  // ill-formed bytes fall on every offset, so that some are cut by the end of a block's room.
  const std::string pieces[] = {"abc", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n", "\"", "\xFF", "\xE2\x82"};
  std::vector<std::string> texts;
  for (size_t n = 0; n < 12; ++n) {
    std::string text;
    for (size_t i = 0; text.size() < (n + 1) * 150'000; ++i) text += pieces[(i * 7 + n + i / 5) % (n < 6 ? 5 : 8)];
    texts.push_back(text);
  }
  texts.push_back(repeat("\x01", 700'000));  // the most a byte grows
  JsonDocument stored, decoded;
  std::vector<std::string> wellFormed;
  for (const std::string& text : texts) wellFormed.push_back(decodeUtf8(text));
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string app = texts[i].substr(0, 9 + i);
    appendJSON(stored, entry(texts[i], 0, app), Texts::asStored);
    appendJSON(decoded, entry(wellFormed[i], 0, decodeUtf8(app)));
  }
  const std::string json = printed(stored);
  EXPECT_EQ(json, printed(decoded));
  rapidjson::Document parsed;
  parsed.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  ASSERT_FALSE(parsed.HasParseError());
  ASSERT_EQ(parsed.Size(), texts.size());
  for (rapidjson::SizeType i = 0; i < parsed.Size(); ++i)
    EXPECT_TRUE(std::string(parsed[i]["text"].GetString(), parsed[i]["text"].GetStringLength()) == wellFormed[i]) << i;
}
