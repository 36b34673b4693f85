// The clipboard forms of an entry: every type name it is offered under, from one table.
#pragma once

#include <string_view>
#include <vector>

#include "quillo_cli/store/entry.h"

// An empty form that marks a selection made by `copy`, so that the recorder does not record an
// entry again when it is copied back.
inline constexpr std::string_view kCopyMarkType = "application/x-quillo-cli-copy";

// One type name and the bytes served under it; the bytes point into the entry.
struct Form {
  std::string_view type;
  std::string_view bytes;
};

// Every form the entry has, under each of its names: the text always, the RTF and HTML only
// when the entry carries them (an empty HTML still counts). The entry must outlive the result.
std::vector<Form> clipboardForms(const Entry& entry);

// The form offered under `type`, or nullptr when none is.
const Form* findForm(const std::vector<Form>& forms, std::string_view type);
