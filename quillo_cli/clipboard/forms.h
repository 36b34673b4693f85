// The clipboard forms of an entry: every type name it is offered under, from one table.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "quillo_cli/store/entry.h"

// An empty form that marks a selection made by `copy`, so that the recorder does not record an
// entry again when it is copied back.
inline constexpr std::string_view kCopyMarkType = "application/x-quillo-cli-copy";

// One type name and the bytes served under it. The bytes point into the entry, or into
// `converted` for a form whose bytes differ from the stored ones (the Latin-1 text), which copies
// of the Form share rather than duplicate.
struct Form {
  std::string_view type;
  std::string_view bytes;
  std::shared_ptr<const char[]> converted = {};
};

// Every form the entry has, under each of its names: the text always, the RTF and HTML only
// when the entry carries them (an empty HTML still counts). The entry must outlive the result.
std::vector<Form> clipboardForms(const Entry& entry);

// Writes `utf8` as ISO Latin-1, the encoding of X11's STRING, to `out` (room for utf8.size()
// bytes suffices) and returns the number of bytes written. A character above U+00FF becomes one
// "?", and so does every byte of an ill-formed sequence.
size_t toLatin1(std::string_view utf8, char* out);

// The form offered under `type`, or nullptr when none is.
inline const Form* findForm(const std::vector<Form>& forms, std::string_view type) {
  for (const Form& form : forms) {
    if (form.type == type) return &form;
  }
  return nullptr;
}
