// End-to-end: a write cut short (an `add` stopped by a signal, a writer that crashed) loses no
// committed entry and stops no reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixture.h"

namespace {

class InterruptedWriteTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    createHistory();
    insert({.text = "committed one", .date = 1, .appName = "Notes"});
    insert({.text = "committed two", .date = 2, .appName = "Notes"});
  }

  std::string journal() const { return dbPath + "-journal"; }

  // Leaves a hot journal behind, as a writer that dies in the middle of a transaction does: a
  // child process spills part of a large write into the database file and exits uncommitted.
  void leaveHotJournal() {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_exec(db,
                   "PRAGMA cache_size = 8; BEGIN; "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                   "INSERT INTO items(id, text, text_lc, date) SELECT 'lost-' || i, 'lost ' || hex(randomblob(2000)), "
                   "'lost', 1e10 FROM n",
                   nullptr, nullptr, nullptr);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(journal()));
  }
};

}  // namespace

TEST_F(InterruptedWriteTest, ReadersRollBackAHotJournalAndSeeEveryCommittedEntry) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"latest"}, "committed two\n"},
      {{"history", "-n", "-1"}, "1\t01-01 00:00\tNotes\tcommitted two\n2\t01-01 00:00\tNotes\tcommitted one\n"},
      {{"search", "LOST", "-n", "-1"}, ""},
      {{"search", "committed", "--json"}, "committed one"},
  };
  for (const Case& c : cases) {
    leaveHotJournal();
    const Outcome read = run(c.args);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "");
    EXPECT_NE(read.out.find(c.out), std::string::npos) << c.args[0] << "\n" << read.out;
    EXPECT_EQ(read.out.find("lost"), std::string::npos) << read.out;
    EXPECT_FALSE(std::filesystem::exists(journal())) << c.args[0];
  }
  EXPECT_EQ(queryText("SELECT count(*) FROM items"), "2");
}

TEST_F(InterruptedWriteTest, AReaderThatMayNotWriteSaysWhatHappened) {
  leaveHotJournal();
  expectFailure(runReadOnly({"history"}),
                "could not read " + dbPath +
                    ": an interrupted write must be rolled back first, and that needs write access to it");
  // Nothing was lost: a reader that may write recovers the history.
  EXPECT_EQ(run({"latest"}).out, "committed two\n");
}

TEST_F(InterruptedWriteTest, AStoppedAddRollsBackOrLeavesARecoverableJournal) {
  // Large enough that the insert is still writing when the signal comes.
  const std::string input = root + "/input";
  {
    std::ofstream file(input, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) file << block;
  }
  struct Case {
    int signal;
    bool rollsBack;  // false: the process cannot catch it, so the reader has to roll back
  };
  const Case cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGKILL, false}};
  for (const Case& c : cases) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    const std::string errors = root + "/errors";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = spawnProgram(QUILLO_CLI_BINARY, {"add"}, environment(), actions);
    ASSERT_GT(pid, 0);
    // The journal exists from the insert's first write until its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(journal()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream file(errors);
    const std::string message((std::istreambuf_iterator<char>(file)), {});
    if (c.rollsBack) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.signal;
      EXPECT_EQ(message, "insert failed: interrupted\n");
      EXPECT_FALSE(std::filesystem::exists(journal())) << c.signal;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << c.signal;
    }
    // A journal the killed add left is rolled back by the reader, or, when nothing reached the
    // database file yet, is no hot journal and changes nothing.
    const Outcome latest = run({"latest"});
    EXPECT_EQ(latest.status, 0) << latest.err;
    EXPECT_EQ(latest.out, "committed two\n") << c.signal;
  }
  EXPECT_EQ(queryText("SELECT count(*) FROM items"), "2");
}
