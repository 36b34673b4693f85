// End-to-end: quillo-recorder forget removes entries, and no copy of their text stays in the
// history's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/display.h"
#include "tests/fixture.h"
#include "tests/recorder_fixture.h"

namespace {

// The history, oldest first: `history` numbers Cherry 1 and Apple pie 5; a search for "secret"
// finds three, one of them by its application's name alone.
const Row kRows[] = {
    {.text = "Apple pie", .date = 1, .appName = "Notes"},
    {.text = "secret token", .date = 2, .appName = "Browser"},
    {.text = "Banana bread", .date = 3, .appName = "Secret Keeper"},
    {.text = "another SECRET", .date = 4, .appName = "Notes"},
    {.text = "Cherry tart", .date = 5, .appName = "Notes"},
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class ForgetTest : public HistoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool wal() const { return GetParam(); }

  // The history of kRows; in WAL mode a connection stays open, so that the WAL, which the last
  // connection to close would checkpoint and remove, holds the rows when forget runs.
  void fill() {
    createHistory();
    if (wal()) {
      exec("PRAGMA journal_mode=WAL");
      ASSERT_EQ(sqlite3_open(dbPath.c_str(), &held), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(held, "SELECT count(*) FROM items", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (const Row& row : kRows) insert(row);
    if (wal()) {
      EXPECT_TRUE(readFile(dbPath + "-wal").find("Cherry tart") != std::string::npos);
    }
  }

  void TearDown() override {
    sqlite3_close(held);
    HistoryTest::TearDown();
  }

  Outcome forget(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"forget"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(QUILLO_RECORDER_BINARY, all, {}, environment());
  }

  // The texts left, newest first.
  std::string left() { return queryText("SELECT group_concat(text, '|') FROM (SELECT text FROM items ORDER BY date DESC)"); }

  // No byte of `text`, nor of its lowercase form, in the history or a journal or WAL beside it.
  void expectGone(const std::string& text) {
    for (const std::string& file : {dbPath, dbPath + "-journal", dbPath + "-wal"}) {
      const std::string bytes = readFile(file);
      EXPECT_TRUE(bytes.find(text) == std::string::npos) << text << " in " << file;
      EXPECT_TRUE(bytes.find(lower(text)) == std::string::npos) << lower(text) << " in " << file;
    }
  }

  sqlite3* held = nullptr;
};

TEST_P(ForgetTest, RemovesTheEntriesAskedForAndEveryCopyOfTheirText) {
  struct Case {
    std::vector<std::string> args;
    std::string said, left;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {{"1", "3"}, "removed 2 entries\n", "another SECRET|secret token|Apple pie", {"Cherry tart", "Banana bread"}},
      {{"4", "4"}, "removed 1 entry\n", "Cherry tart|another SECRET|Banana bread|Apple pie", {"secret token"}},
      {{"--matching", "sEcReT"},
       "removed 3 entries\n",
       "Cherry tart|Apple pie",
       {"secret token", "Banana bread", "another SECRET", "Secret Keeper"}},
      {{"--matching", "nowhere"}, "removed 0 entries\n", "Cherry tart|another SECRET|Banana bread|secret token|Apple pie", {}},
      {{"--all"}, "removed 5 entries\n", "<null>", {"Apple pie", "secret token", "Banana bread", "another SECRET", "Cherry tart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fill();
    if (c.args[0] == "--matching") {
      // What forget removes is what search finds.
      const std::vector<std::string> found = lines(run({"search", c.args[1], "-n", "-1"}).out);
      EXPECT_EQ(std::to_string(found.size()), c.said.substr(8, c.said.find(' ', 8) - 8));
    }
    const Outcome removed = forget(c.args);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, c.said);
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(left(), c.left);
    for (const std::string& text : c.gone) expectGone(text);
    // A WAL that held the removed rows is checkpointed and truncated.
    if (!c.gone.empty()) {
      EXPECT_TRUE(readFile(dbPath + "-wal").empty());
    }
    if (c.args[0] == "--matching") {
      EXPECT_EQ(run({"search", c.args[1], "-n", "-1"}).out, "");
    }
    sqlite3_close(held);
    held = nullptr;
    std::filesystem::remove(dbPath);
    std::filesystem::remove(dbPath + "-wal");
    std::filesystem::remove(dbPath + "-shm");
  }
}

TEST_P(ForgetTest, ANumberBeyondTheHistoryOrNoneRemovesNothing) {
  fill();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string needs = "quillo-recorder: forget needs entry numbers, --matching QUERY or --all";
  const Case cases[] = {
      {{}, needs},
      {{"6"}, "quillo-recorder: no entry 6: the history holds 5 entries"},
      {{"1", "9"}, "quillo-recorder: no entry 9: the history holds 5 entries"},
      {{"0"}, "quillo-recorder: forget takes entry numbers from 1, as quillo-cli history shows them, not '0'"},
      {{"2", "x"}, "quillo-recorder: forget takes entry numbers from 1, as quillo-cli history shows them, not 'x'"},
      {{"--matching"}, needs},
      {{"--all", "1"}, needs},
  };
  for (const Case& c : cases) {
    expectFailure(forget(c.args), c.message);
    EXPECT_EQ(left(), "Cherry tart|another SECRET|Banana bread|secret token|Apple pie");
  }
}

// The lock is released only once forget is seen waiting for it.
TEST_P(ForgetTest, WaitsOutALockAsAddDoes) {
  fill();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string outPath = root + "/out", errPath = root + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawnProgram(QUILLO_RECORDER_BINARY, {"forget", "--all"}, environment(), actions);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return waitsForLock(pid, dbPath) || !running(pid); }));
  EXPECT_TRUE(running(pid)) << readFile(errPath);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(errPath);
  EXPECT_EQ(readFile(outPath), "removed 5 entries\n");
  EXPECT_EQ(left(), "<null>");
}

INSTANTIATE_TEST_SUITE_P(Journals, ForgetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Wal" : "Rollback"; });

// forget under an address-space limit that lets it remove the rows but not rewrite the history
// after: the entries are gone, and its one line says so, as every failure after the rows went
// does. The limits are swept, since where the rewrite runs out depends on the machine's libraries.
TEST_F(HistoryTest, ForgetRunningOutOfMemoryAfterTheRowsWentSaysSo) {
  if (QUILLO_SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  createHistory();
  exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)"
       " INSERT INTO items (id, text, text_lc, date, appName, appName_lc, bundleID)"
       " SELECT 'row' || x, t, lower(t), x, 'Notes', 'notes', 'notes' FROM"
       " (SELECT x, 'row ' || x || ' ' || hex(randomblob(300)) || (CASE WHEN x % 100 = 0 THEN ' secret' ELSE '' END)"
       " AS t FROM n)");
  const std::string saved = root + "/history before";
  std::filesystem::copy_file(dbPath, saved);
  for (int kilobytes = 10000; kilobytes <= 16000; kilobytes += 500) {
    SCOPED_TRACE(kilobytes);
    std::filesystem::copy_file(saved, dbPath, std::filesystem::copy_options::overwrite_existing);
    const Outcome forgot =
        runProgram("/bin/sh",
                   {"-c", "ulimit -v " + std::to_string(kilobytes) + "; exec \"$0\" forget --matching secret",
                    QUILLO_RECORDER_BINARY},
                   {}, environment());
    if (queryText("SELECT count(*) FROM items WHERE text_lc LIKE '%secret%'") == "0") {
      EXPECT_TRUE(forgot.out == "removed 200 entries\n" || forgot.err.starts_with("quillo-recorder: removed 200 entries"))
          << forgot.status << " " << forgot.out << forgot.err;
    } else {
      EXPECT_NE(forgot.status, 0);
      EXPECT_EQ(forgot.out, "");
    }
  }
}

class ForgetWhileRecordingTest : public RecorderTest {
 protected:
  // A history of `count` rows, large enough that removing them takes the writer a while.
  void fillLarge(int count) {
    createHistory();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO items(id, text, text_lc, date, appName, appName_lc, bundleID)"
         " SELECT 'filler ' || i, 'filler text ' || i, 'filler text ' || i, i, 'Filler', 'filler', 'cli.quillo.filler'"
         " FROM n");
  }

  // Whether a write transaction is under way: its rollback journal is there.
  bool writing() { return std::filesystem::exists(dbPath + "-journal"); }
};

// A recorder that runs keeps no connection that holds forget up, and records on after it.
TEST_P(ForgetWhileRecordingTest, TheRecorderRecordsOn) {
  startRecorder();
  copyText("a copy to forget");
  ASSERT_TRUE(eventually([&] { return newest("text") == "a copy to forget"; }, kRecordSeconds)) << log();
  const Outcome removed = runProgram(QUILLO_RECORDER_BINARY, {"forget", "1"}, {}, environment());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed 1 entry\n");
  expectRows(0);
  for (const std::string& file : {dbPath, dbPath + "-journal", dbPath + "-wal"})
    EXPECT_TRUE(readFile(file).find("a copy to forget") == std::string::npos) << file;
  std::this_thread::sleep_for(kCopyPace);
  copyText("a copy after it");
  EXPECT_TRUE(eventually([&] { return newest("text") == "a copy after it"; }, kRecordSeconds)) << log();
}

// forget holds the history's lock for its removal and its rewrite: the copy made meanwhile waits in
// memory and is written after it.
TEST_P(ForgetWhileRecordingTest, ACopyMadeWhileForgetRunsIsRecorded) {
  fillLarge(300000);
  startRecorder();
  const std::string outPath = root + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawnProgram(QUILLO_RECORDER_BINARY, {"forget", "--all"}, environment(), actions);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return writing() || !running(pid); }));
  EXPECT_TRUE(running(pid)) << "forget ended before the copy";
  copyText("copied while forget runs");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(outPath), "removed 300000 entries\n");
  expectRecorded("copied while forget runs");
  EXPECT_EQ(rows(), 1) << log();
}

// The first copy's write removes the oldest entries beyond --max-entries in a large history, and
// the steps after it the rest: the copy made while they run is read after a step, and recorded.
TEST_P(ForgetWhileRecordingTest, ACopyMadeWhilePruningRunsIsRecorded) {
  fillLarge(300000);
  startRecorder({"--max-entries", "2"});
  copyText("the copy that prunes");
  EXPECT_TRUE(eventually([&] { return writing(); })) << log();
  copyText("copied while pruning runs");
  expectRecorded("copied while pruning runs");
  EXPECT_EQ(value("SELECT group_concat(text, '|') FROM (SELECT text FROM items ORDER BY date DESC LIMIT 2)"),
            "copied while pruning runs|the copy that prunes")
      << log();
  EXPECT_EQ(occurrences(log(), "left out a selection"), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, ForgetWhileRecordingTest, ::testing::Values(Backend::x11),
                         [](const auto&) { return "X11"; });

}  // namespace
