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
  const Entries entries = recent(index);
  if (static_cast<int64_t>(entries.list.size()) != index)
    fail("only " + std::to_string(entries.list.size()) + " entries in history");
  putOnClipboard(entries.list[static_cast<size_t>(index - 1)]);
}
