// The one table of clipboard type names for text, RTF and HTML.
#include "quillo_cli/clipboard/forms.h"

#include <optional>
#include <string>

namespace {

enum class Kind { text, rtf, html, copyMark };

struct TypeName {
  Kind kind;
  std::string_view type;
};

// Preferred names first: readers that pick the first match get UTF-8 text and standard MIME types.
constexpr TypeName typeNames[] = {
    {Kind::text, "UTF8_STRING"},  {Kind::text, "text/plain;charset=utf-8"},
    {Kind::text, "text/plain"},   {Kind::text, "STRING"},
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

}  // namespace

std::vector<Form> clipboardForms(const Entry& entry) {
  std::vector<Form> forms;
  for (const TypeName& name : typeNames) {
    if (name.kind == Kind::text) {
      forms.push_back({name.type, entry.text});
    } else if (const std::optional<std::string_view>& value = field(entry, name.kind)) {
      forms.push_back({name.type, *value});
    }
  }
  return forms;
}

const Form* findForm(const std::vector<Form>& forms, std::string_view type) {
  for (const Form& form : forms) {
    if (form.type == type) return &form;
  }
  return nullptr;
}
