// The JSON rendering: an array of objects whose members are all strings.
#include "quillo_cli/output/json.h"

#include "quillo_cli/out.h"
#include "quillo_cli/output/dates.h"

std::string jsonString(std::string_view text) {
  std::string quoted = "\"";
  emitJsonString(text, [&quoted](std::string_view piece) { quoted += piece; });
  quoted += '"';
  return quoted;
}

static void member(std::string_view key, std::string_view value, bool last = false) {
  out("    \"");
  out(key);
  out("\" : \"");
  emitJsonString(value, [](std::string_view piece) { out(piece); });
  out(last ? "\"\n" : "\",\n");
}

void printJSON(std::span<const Entry> entries) {
  if (entries.empty()) {
    out("[]\n");
    return;
  }
  out("[\n");
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    // Keys in ascending order: app, bundleID, date, html, text.
    out("  {\n");
    member("app", entry.appName);
    member("bundleID", entry.bundleID);
    member("date", isoDate(entry.date));
    if (entry.html) member("html", *entry.html);
    member("text", entry.text, true);
    out(i + 1 < entries.size() ? "  },\n" : "  }\n");
  }
  out("]\n");
}
