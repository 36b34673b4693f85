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
#include "quillo_cli/store/new_row.h"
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
// `prefix` and SQLite's message, or with "out of memory".
[[noreturn]] static void abandon(sqlite3* db, std::string_view prefix) {
  if (sqlite3_errcode(db) == SQLITE_NOMEM) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    fail("out of memory");
  }
  const std::string message = std::string(prefix) + decodeUtf8(sqlite3_errmsg(db));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  fail(message);
}

// With its length: a NUL inside the text is stored, not taken as its end. A value SQLite refuses
// (too big, no memory for its copy) fails the insert instead of storing NULL.
static void bindText(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
  if (sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    abandon(db, "insert failed: ");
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
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) abandon(db, "insert failed: ");
  static constexpr char kInsert[] =
      "INSERT OR REPLACE INTO items(id, text, text_lc, date, appName, appName_lc, bundleID)\n"
      "VALUES(?,?,?,?,?,?,?)";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &statement, nullptr) != SQLITE_OK) abandon(db, "insert failed: ");
  bindText(db, statement, 1, newUuid());
  bindText(db, statement, 2, text);
  bindText(db, statement, 3, lowercase(text));
  if (sqlite3_bind_double(statement, 4, now()) != SQLITE_OK) abandon(db, "insert failed: ");
  bindText(db, statement, 5, "Terminal");
  bindText(db, statement, 6, "terminal");
  bindText(db, statement, 7, "cli.quillo.add");
  if (sqlite3_step(statement) != SQLITE_DONE) abandon(db, "insert failed: ");
  sqlite3_finalize(statement);
  if (signalled) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    fail("insert failed: interrupted");
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) abandon(db, "insert failed: ");
  sqlite3_close(db);
}
