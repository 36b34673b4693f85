// The one table of clipboard type names for text, RTF and HTML.
#include "quillo_cli/clipboard/forms.h"

#include <algorithm>
#include <optional>

#include "quillo_cli/text.h"

namespace {

// `latin1` is the text converted for STRING, which ICCCM defines as ISO Latin-1. A character
// Latin-1 lacks becomes "?" rather than STRING being left out: a reader that knows only STRING
// still gets the text, and every entry offers the same names.
enum class Kind { text, latin1, rtf, html, copyMark };

struct TypeName {
  Kind kind;
  std::string_view type;
};

// Preferred names first: readers that pick the first match get UTF-8 text and standard MIME types.
constexpr TypeName typeNames[] = {
    {Kind::text, "UTF8_STRING"},  {Kind::text, "text/plain;charset=utf-8"},
    {Kind::text, "text/plain"},   {Kind::latin1, "STRING"},
    {Kind::text, "TEXT"},         {Kind::rtf, "text/rtf"},
    {Kind::rtf, "application/rtf"}, {Kind::rtf, "text/richtext"},
    {Kind::html, "text/html"},
    {Kind::copyMark, kCopyMarkType},
};

const std::optional<std::string_view>& field(const Entry& entry, Kind kind) {
  static const std::optional<std::string_view> none, empty = std::string_view();
  if (kind == Kind::copyMark) return empty;
  if (kind == Kind::rtf) return entry.rtf;
  if (kind == Kind::html) return entry.html;
  return none;
}

// The number of bytes of the multi-byte UTF-8 sequence that `lead` starts, or 0 when none starts so.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The text as STRING serves it: the stored bytes themselves when they are ASCII, which Latin-1
// shares, so that only text that needs it pays for a second copy.
Form latin1Form(std::string_view type, std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return {type, text};
  const size_t size = toLatin1(text, nullptr);
  std::shared_ptr<char[]> converted = std::make_shared_for_overwrite<char[]>(size);
  toLatin1(text, converted.get());
  return {type, {converted.get(), size}, std::move(converted)};
}

}  // namespace

size_t toLatin1(std::string_view utf8, char* out) {
  size_t written = 0;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      if (out) out[written] = utf8[i];
      ++written;
      ++i;
      continue;
    }
    const size_t length = sequenceLength(lead);
    const bool wellFormed = length > 0 && validUtf8Prefix(utf8.substr(i, length)) == length;
    char byte = '?';
    if (wellFormed && length == 2 && lead <= 0xC3) {
      byte = static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
    }
    if (out) out[written] = byte;
    ++written;
    i += wellFormed ? length : 1;
  }
  return written;
}

std::vector<Form> clipboardForms(const Entry& entry) {
  std::vector<Form> forms;
  for (const TypeName& name : typeNames) {
    if (name.kind == Kind::text) {
      forms.push_back({name.type, entry.text});
    } else if (name.kind == Kind::latin1) {
      forms.push_back(latin1Form(name.type, entry.text));
    } else if (const std::optional<std::string_view>& value = field(entry, name.kind)) {
      forms.push_back({name.type, *value});
    }
  }
  return forms;
}
