// The list rendering: one numbered, tab-separated row per entry.
#pragma once

#include <string>
#include <string_view>
#include <span>

#include "quillo_cli/output/list_dates.h"
#include "quillo_cli/store/entry.h"

// The one-line preview of a text (well-formed UTF-8): its lines without empty ones, joined by
// " ⏎ ", cut after 100 extended grapheme clusters. Reads no further into the text than it shows.
std::string preview(std::string_view text);

// "N<TAB>MM-dd HH:mm<TAB>appName<TAB>preview" for the entry at 1-based position `number`, its
// date through the list's one formatter.
std::string listRow(size_t number, const Entry& entry, const ListDates& dates);

// Writes every entry's row and a line feed to standard output; nothing for an empty list.
void printList(std::span<const Entry> entries);
