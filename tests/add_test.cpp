// End-to-end: add stores standard input as a new entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/display.h"
#include "tests/fixture.h"

TEST_F(HistoryTest, AddStoresTrimmedTextAndItsLowercaseForm) {
  createHistory();
  struct Case {
    std::string input, text, lower;
  };
  const Case cases[] = {
      {"  Word\n", "Word", "word"},
      {"Line One\n\nLine Two\r\n", "Line One\n\nLine Two", "line one\n\nline two"},
      {"\t\xC3\x84pfel\xC2\xA0", "\xC3\x84pfel", "\xC3\xA4pfel"},
      {"\xC4\xB0STANBUL \xCE\x9F\xCE\xA3", "\xC4\xB0STANBUL \xCE\x9F\xCE\xA3", "i\xCC\x87stanbul \xCE\xBF\xCF\x83"},
      {std::string("a\0B\n", 4), std::string("a\0B", 3), std::string("a\0b", 3)},
      {std::string("\n\0tail", 6), std::string("\0tail", 5), std::string("\0tail", 5)},
      {"\xEF\xBB\xBFwith a byte-order mark", "\xEF\xBB\xBFwith a byte-order mark", "\xEF\xBB\xBFwith a byte-order mark"},
  };
  const auto before = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    const Outcome add = run({"add", "-n", "3", "--json", "ignored"}, c.input);
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(add.out, "");
    EXPECT_EQ(add.err, "");
    const std::string newest = "FROM items ORDER BY date DESC LIMIT 1";
    EXPECT_EQ(queryText("SELECT CAST(text AS BLOB) " + newest), c.text);
    EXPECT_EQ(queryText("SELECT CAST(text_lc AS BLOB) " + newest), c.lower);
    EXPECT_EQ(queryText("SELECT appName || '|' || appName_lc || '|' || bundleID " + newest),
              "Terminal|terminal|cli.quillo.add");
    EXPECT_EQ(queryText("SELECT typeof(rtf) || typeof(html) || typeof(date) " + newest), "nullnullreal");
    EXPECT_TRUE(std::regex_match(queryText("SELECT id " + newest),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    // Rows sorted by date must come out in insertion order: the date has sub-second precision, and
    // the next add comes once the clock has passed this one's.
    const double stored = std::stod(queryText("SELECT max(date) FROM items"));
    eventually([&] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() > stored;
    });
  }
  const double seconds = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_EQ(queryText("SELECT count(*) FROM items WHERE date BETWEEN " + std::to_string(seconds - 1) + " AND " +
                      std::to_string(seconds + 60)),
            "7");
  EXPECT_EQ(queryText("SELECT count(DISTINCT id) FROM items"), "7");
  // What add stored, the other commands show and find.
  const std::string found = run({"search", "TERMINAL", "-n", "-1"}).out;
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 7);
  EXPECT_EQ(run({"latest"}).out, "\xEF\xBB\xBFwith a byte-order mark\n");
}

TEST_F(HistoryTest, AddRejectsEmptyAndMalformedInputBeforeOpeningTheDatabase) {
  // No database exists: input errors come first.
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"", "nothing on stdin"},
      {" \t\r\n\xC2\xA0\xE2\x80\xA8", "nothing on stdin"},
      {"\xFF", "stdin is not UTF-8"},
      {"ok then \xC0\xAF", "stdin is not UTF-8"},
      {"surrogate \xED\xA0\x80", "stdin is not UTF-8"},
  };
  for (const Case& c : cases) expectFailure(run({"add"}, c.input), c.message);
  EXPECT_FALSE(std::filesystem::exists(dataHome));
}

TEST_F(HistoryTest, AddWithoutATableOrWritableFileChangesNothing) {
  exec("CREATE TABLE other(x)");
  expectFailure(run({"add"}, "text"), "insert failed: no such table: items");
  std::filesystem::remove(dbPath);

  createHistory();
  insert({.text = "kept", .date = 1});
  const Outcome add = runReadOnly({"add"}, "text");
  expectFailure(add, "insert failed: attempt to write a readonly database");
  EXPECT_EQ(queryText("SELECT group_concat(text) FROM items"), "kept");
}

namespace {

// A run of the tool started in the background: its standard input from a file, its outputs in files.
struct Background {
  pid_t pid = -1;
  std::string outPath, errPath;
};

// Starts quillo-cli with `args`, `input` on standard input and `environment`, its files in `dir`.
Background startInBackground(const std::vector<std::string>& args, const std::string& input,
                             const std::vector<std::string>& environment, const std::string& dir) {
  Background run{.outPath = dir + "/out", .errPath = dir + "/err"};
  const std::string inPath = dir + "/in";
  std::ofstream(inPath, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  run.pid = spawnProgram(cliBinary(), args, environment, actions);
  return run;
}

// Waits for `run` to end and returns its outcome.
Outcome finish(const Background& run) {
  int status = 0;
  waitpid(run.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(run.outPath), readFile(run.errPath)};
}

}  // namespace

// The lock is released only once the run is seen waiting for it: a run that gave up at once, or
// never met the lock, fails.
TEST_F(HistoryTest, AddWaitsOutABriefLock) {
  createHistory();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Background writer = startInBackground({"add"}, "after the lock", environment(), root);
  ASSERT_GT(writer.pid, 0);
  EXPECT_TRUE(eventually([&] { return waitsForLock(writer.pid, dbPath) || !running(writer.pid); }));
  EXPECT_TRUE(running(writer.pid)) << readFile(writer.errPath);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &count, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0) << "the row came before the lock was released";
  sqlite3_finalize(count);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const Outcome add = finish(writer);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(queryText("SELECT text FROM items"), "after the lock");
  // Readers wait the same way.
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; DELETE FROM items", nullptr, nullptr, nullptr), SQLITE_OK);
  const Background reader = startInBackground({"latest"}, "", environment(), root);
  ASSERT_GT(reader.pid, 0);
  EXPECT_TRUE(eventually([&] { return waitsForLock(reader.pid, dbPath) || !running(reader.pid); }));
  EXPECT_TRUE(running(reader.pid)) << readFile(reader.errPath);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const Outcome latest = finish(reader);
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(latest.out, "after the lock\n");
}
