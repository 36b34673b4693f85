// `copy [N]`: choose the Nth newest entry, then hand it to the platform's clipboard.
#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/clipboard.h"
#include "quillo_cli/store/store.h"

void copyToClipboard() {
  int64_t index = 1;
  if (arguments.size() > 1) {
    const std::optional<int64_t> value = parseInteger(arguments[1]);
    if (!value || *value < 1) fail("copy takes a 1-based index");
    index = *value;
  }
  // Only the chosen entry is kept: the clipboard server holds nothing it does not serve.
  const Entries entries = recent(index, {.onlyRow = index - 1});
  if (entries.rows != index) fail("only " + std::to_string(entries.rows) + " entries in history");
  putOnClipboard(entries.list.front());
}
