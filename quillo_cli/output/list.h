// The list rendering: one numbered, tab-separated row per entry.
#pragma once

#include <string>
#include <string_view>
#include <span>

#include "quillo_cli/output/list_dates.h"
#include "quillo_cli/store/entry.h"

// The one-line preview of a text: its lines without empty ones, joined by " ⏎ ", cut after 100
// extended grapheme clusters. Ill-formed UTF-8 shows as U+FFFD, as decodeUtf8 would give it.
// Reads no further into the text than it shows.
std::string preview(std::string_view text);
// The same, appended to `shown`.
void appendPreview(std::string& shown, std::string_view text);

// `text` with every control character but TAB made visible, for a terminal: C0 controls and DEL
// as their Control Pictures (U+2400-U+2421), C1 controls as "<U+0080>" to "<U+009F>". Stored
// text comes from any web page, and raw escape sequences would drive the terminal.
std::string visibleControls(std::string_view text);

// "N<TAB>MM-dd HH:mm<TAB>appName<TAB>preview" for the entry at 1-based position `number`, its
// date through the list's one formatter; with `terminal`, the application name and the preview
// show their control characters visibly.
std::string listRow(size_t number, const Entry& entry, const ListDates& dates, bool terminal = false);

// Writes every entry's row and a line feed to standard output; nothing for an empty list. Rows
// are terminal-safe when standard output is a terminal, byte for byte as stored otherwise.
// `previewed`: the entries' texts are their previews already (a query kept only those).
void printList(std::span<const Entry> entries, bool previewed = false);
