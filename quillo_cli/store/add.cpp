// `add`: standard input stored as a new history entry attributed to the terminal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>

#include "quillo_cli/cli.h"
#include "quillo_cli/store/items.h"
#include "quillo_cli/store/store.h"
#include "quillo_cli/text.h"

// All of standard input, in one buffer that grows without zero-filling (realloc moves large
// blocks by remapping them, not by copying).
static std::unique_ptr<char, decltype(&std::free)> readStandardInput(size_t& size) {
  size_t capacity = 1 << 20;
  struct stat info;
  if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    capacity = static_cast<size_t>(info.st_size) + 1;  // a file: one read, and one more to see its end
  std::unique_ptr<char, decltype(&std::free)> data(static_cast<char*>(std::malloc(capacity)), &std::free);
  size = 0;
  while (true) {
    if (!data) fail("out of memory");
    const ssize_t n = ::read(STDIN_FILENO, data.get() + size, capacity - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("could not read stdin: ") + std::strerror(errno));
    }
    size += static_cast<size_t>(n);
    if (size == capacity) {
      capacity *= 2;
      data.reset(static_cast<char*>(std::realloc(data.release(), capacity)));
    }
  }
  return data;
}

// Rolls back whatever the insert has written, so that no journal is left behind, and fails with
// "insert failed: " and SQLite's message, or with "out of memory".
[[noreturn]] static void abandon(sqlite3* db, const StoreResult& result) {
  rollBackTransaction(db);
  if (result.status == StoreStatus::noMemory) fail("out of memory");
  fail("insert failed: " + result.problem);
}

// Whether SIGINT, SIGTERM or SIGHUP came while the insert was under way.
static volatile sig_atomic_t signalled = 0;

static void noteSignal(int) { signalled = 1; }

static void catchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

void addFromStdin() {
  size_t size;
  const auto data = readStandardInput(size);
  const std::string_view input(data.get(), size);
  if (validUtf8Prefix(input) != input.size()) fail("stdin is not UTF-8");
  const std::string_view text = trim(input);
  if (text.empty()) fail("nothing on stdin");

  sqlite3* db = openDatabase(false);
  // A stop signal must not end the process half-way through the write: that would leave a hot
  // journal which read-only readers cannot roll back. The insert runs in a transaction that is
  // committed only when no signal came, and rolled back otherwise.
  catchStopSignals();
  if (const StoreResult begun = beginTransaction(db, false); !begun) abandon(db, begun);
  // Only the text and its source, each value copied by SQLite as it is bound.
  NewEntry entry;
  entry.text = text;
  entry.appName = "Terminal";
  entry.bundleID = "cli.quillo.add";
  std::string id;
  if (const StoreResult inserted = insertEntry(db, entry, {.formColumns = false, .lean = false}, id); !inserted)
    abandon(db, inserted);
  if (signalled) {
    rollBackTransaction(db);
    fail("insert failed: interrupted");
  }
  if (const StoreResult committed = commitTransaction(db); !committed) abandon(db, committed);
  closeHistory(db);
}
