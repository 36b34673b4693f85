// quillo-cli: option extraction, the command table and the small handlers.
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/clipboard.h"
#include "quillo_cli/out.h"
#include "quillo_cli/output/json.h"
#include "quillo_cli/output/list.h"
#include "quillo_cli/store/store.h"

namespace {

constexpr std::string_view usage =
    "quillo-cli — Quillo's selection history from the terminal\n"
    "\n"
    "USAGE\n"
    "  quillo-cli latest              print the most recent selection\n"
    "  quillo-cli history [-n 20] [--json]\n"
    "                                 list recent selections, newest first\n"
    "  quillo-cli search <query> [-n 20] [--json]\n"
    "                                 case-insensitive search in text and app name\n"
    "  quillo-cli copy [N]            put the Nth newest entry on the clipboard\n"
    "                                 (1 = newest, default), with RTF/HTML intact\n"
    "  quillo-cli add                 read stdin into Quillo's history\n"
    "\n"
    "EXAMPLES\n"
    "  quillo-cli latest | pbcopy\n"
    "  quillo-cli search \"TODO\" --json | jq -r '.[0].text'\n"
    "  git log --oneline -1 | quillo-cli add";

// The list shows only a preview of each text, so only the preview is kept of it.
constexpr Keep kListed{.shownText = appendPreview};

// JSON shows all of every row, so no row is kept: each is rendered as the query steps it, into a
// document printed once the query has ended.
void printJSONRows(int64_t (*query)(const RowReader& read)) {
  JsonDocument document;
  query([&document](const Entry& row) { appendJSON(document, row, Texts::asStored); });
  printJSON(document);
}

void latest() {
  const Entries entries = recent(1);
  if (entries.list.empty()) fail("history is empty");
  if (json) {
    printJSON(entries.list);
    return;
  }
  out(entries.list[0].text);
  out('\n');
}

void history() {
  if (json) printJSONRows([](const RowReader& read) { return eachRecent(limit, read); });
  else printList(recent(limit, kListed).list, true);
}

void searchCommand() {
  if (arguments.size() < 2) fail("search needs a query");
  if (json) printJSONRows([](const RowReader& read) { return eachFound(arguments[1], limit, read); });
  else printList(search(arguments[1], limit, kListed).list, true);
}

void help() {
  out(usage);
  out('\n');
}

struct Command {
  std::string_view name;
  void (*run)();
};

constexpr Command kCommands[] = {
    {"latest", latest},
    {"history", history},
    {"search", searchCommand},
    {"copy", copyToClipboard},
    {"add", addFromStdin},
    {"--help", help},
    {"-h", help},
    {"help", help},
};

}  // namespace

int main(int argc, char** argv) {
  // Allocations inside the standard library end the process with one line, like our own.
  std::set_new_handler([] { fail("out of memory"); });
  if (argc > 1) arguments.assign(argv + 1, argv + argc);
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (*it == "--json") {
      arguments.erase(it);
      json = true;
      break;
    }
  }
  limit = intFlag("-n", arguments, 20);
  const std::string command = arguments.empty() ? "--help" : arguments[0];
  for (const Command& entry : kCommands) {
    if (entry.name == command) {
      entry.run();
      flushOut();
      return 0;
    }
  }
  fail("unknown command '" + command + "'\n\n" + std::string(usage));
}
