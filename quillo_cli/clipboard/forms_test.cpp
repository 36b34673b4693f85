// Which type names an entry is offered under, and the bytes behind each.
#include "quillo_cli/clipboard/forms.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

const std::vector<std::string> textNames = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};
const std::vector<std::string> rtfNames = {"text/rtf", "application/rtf", "text/richtext"};
// Every selection of copy carries the mark, last, whatever the entry has.
const std::vector<std::string> markName = {std::string(kCopyMarkType)};

std::vector<std::string> types(const std::vector<Form>& forms) {
  std::vector<std::string> names;
  for (const Form& form : forms) names.emplace_back(form.type);
  return names;
}

std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

TEST(ClipboardForms, OffersOnlyTheFormsTheEntryHas) {
  struct Case {
    std::optional<std::string> rtf;
    std::optional<std::string> html;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {{}, {}, join({textNames, markName})},
      {std::string("{\\rtf1}"), {}, join({textNames, rtfNames, markName})},
      {{}, std::string("<b>x</b>"), join({textNames, {"text/html"}, markName})},
      {{}, std::string(), join({textNames, {"text/html"}, markName})},
      {std::string("{\\rtf1}"), std::string(""), join({textNames, rtfNames, {"text/html"}, markName})},
  };
  for (const Case& c : cases) {
    Entry entry;
    entry.text = "plain";
    entry.rtf = c.rtf;
    entry.html = c.html;
    EXPECT_EQ(types(clipboardForms(entry)), c.types) << c.rtf.value_or("<no rtf>") << " " << c.html.value_or("<no html>");
  }
}

TEST(ClipboardForms, ServesTheStoredBytesWhole) {
  Entry entry;
  entry.text = std::string_view("a\0b \xE2\x9C\x93", 7);
  entry.rtf = std::string_view("{\\rtf1\0}", 8);
  entry.html = "";
  const std::vector<Form> forms = clipboardForms(entry);
  struct Case {
    const char* type;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"UTF8_STRING", entry.text}, {"TEXT", entry.text},          {"STRING", std::string_view("a\0b ?", 5)},
      {"text/rtf", *entry.rtf},    {"text/richtext", *entry.rtf}, {"text/html", ""},
      {kCopyMarkType.data(), ""},
  };
  for (const Case& c : cases) {
    const Form* form = findForm(forms, c.type);
    ASSERT_NE(form, nullptr) << c.type;
    EXPECT_EQ(form->bytes, c.bytes) << c.type;
  }
  EXPECT_EQ(findForm(forms, "image/png"), nullptr);
}

std::string latin1(std::string_view utf8) {
  std::string out(utf8.size(), '\0');
  out.resize(toLatin1(utf8, out.data()));
  EXPECT_EQ(toLatin1(utf8, nullptr), out.size()) << "the count differs from what is written";
  return out;
}

TEST(ClipboardForms, StringIsLatin1) {
  struct Case {
    std::string_view utf8;
    std::string_view latin1;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII\t\n", "plain ASCII\t\n"},
      {"Z\xC3\xBCrich", "Z\xFCrich"},
      {"\xC2\x80 \xC2\xA0 \xC3\xBF", "\x80 \xA0 \xFF"},             // the ends of the upper half
      {"\xC4\x80 \xE2\x82\xAC \xF0\x9F\x98\x80", "? ? ?"},          // beyond Latin-1: one "?" per character
      {"a\xC3", "a?"},                                              // cut short
      {"\xE2\x82x", "??x"},                                         // every byte of an ill-formed sequence
      {"\xC0\xAF \xED\xA0\x80 \xFF", "?? ??? ?"},                    // overlong, surrogate, never UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(latin1(c.utf8), c.latin1) << c.utf8;
}

TEST(ClipboardForms, StringSharesTheTextWhenItIsAscii) {
  struct Case {
    std::string_view text;
    bool shared;
  };
  const Case cases[] = {{"plain", true}, {"", true}, {"Z\xC3\xBCrich", false}};
  for (const Case& c : cases) {
    Entry entry;
    entry.text = c.text;
    const std::vector<Form> forms = clipboardForms(entry);
    const Form* string = findForm(forms, "STRING");
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(string->bytes.data() == entry.text.data(), c.shared) << c.text;
    EXPECT_EQ(string->converted == nullptr, c.shared) << c.text;
    // Every other text form is the stored text itself, never a copy.
    for (const char* type : {"UTF8_STRING", "TEXT", "text/plain"}) EXPECT_EQ(findForm(forms, type)->bytes.data(), entry.text.data());
  }
}
