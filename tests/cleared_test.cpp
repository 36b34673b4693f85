// End-to-end on X11: a secret that its application clears on purpose within a minute of the copy
// (owner None, or an empty text of its own) is forgotten, leaving no byte of it in the history's
// files, and never put back; a clear by another client, of an older selection or after a minute
// removes nothing; a locked history puts the removal off (and a stop then says it failed), and a
// selection still waiting in memory is never written.
#include <signal.h>

#include "tests/keeper_fixture.h"

namespace {

const std::string kForgot = "forgot the newest entry: its application cleared the clipboard within 60 s of the copy";
const std::string kLocked = "the history is locked, the selection waits in memory";

class ClearedSecretTest : public KeeperTest {
 protected:
  // Starts test_owner copying `text`, its copy `age` milliseconds old, to clear the clipboard on
  // SIGUSR1 by `how` ("none": the owner set to None, "none-timed": with a time of its own; "empty":
  // an empty text of its own); returns
  // its PID once it owns the clipboard.
  pid_t ownSecret(const std::string& how, const std::string& text, int age = 0) {
    startOwner({"clear", how, std::to_string(age), text});
    return peers.back();
  }

  // Has `owner` clear the clipboard, and waits until it is empty.
  void clearBy(pid_t owner) {
    kill(owner, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << log();
  }

  // No byte of `text` (all lowercase, as its text_lc) in the history or a journal or WAL beside it.
  void expectNoTrace(const std::string& text) {
    for (const std::string& file : {dbPath, dbPath + "-journal", dbPath + "-wal"})
      EXPECT_EQ(readFile(file).find(text), std::string::npos) << text << " in " << file;
  }

  // Waits for what must not happen, then expects the history to hold `count` rows, `text` the
  // newest, and no entry forgotten.
  void expectUnchanged(int count, const std::string& text) {
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(rows(), count) << log();
    EXPECT_EQ(newest("text"), text) << log();
    EXPECT_EQ(occurrences(log(), kForgot), 0u) << log();
  }

  // Holds the history's write lock, readers shut out too, until unlock().
  void lock() {
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void unlock() {
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    locker = nullptr;
  }

  void TearDown() override {
    if (locker) unlock();
    KeeperTest::TearDown();
  }

  sqlite3* locker = nullptr;
};

// By None (with CurrentTime or a time of its own) or by an empty text, the row goes with every
// copy of its text, one line says so, the owner's end puts nothing back, and a copy made after the
// clear, later or at once (before the recorder has taken the clear in), is recorded.
TEST_P(ClearedSecretTest, ASecretClearedWithinAMinuteIsForgotten) {
  struct Case {
    std::string how, secret;
    bool copyAtOnce;
  };
  const Case cases[] = {
      {"none", "hunter2 cleared by none", false},
      {"none-timed", "hunter2 cleared with its own time", false},
      {"empty", "hunter2 replaced by an empty text", false},
      {"none", "hunter2 cleared as the user copies", true},
  };
  startRecorder();
  copyText("an earlier copy");
  expectRecorded("an earlier copy");
  std::string before = "an earlier copy";
  int count = 1;
  size_t forgotten = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    const pid_t owner = ownSecret(c.how, c.secret);
    expectRecorded(c.secret);
    clearBy(owner);
    const std::string after = "copied after clear " + std::to_string(forgotten + 1);
    if (c.copyAtOnce) copyText(after);
    expectLogged(kForgot, ++forgotten);
    EXPECT_TRUE(eventually([&] { return value("SELECT count(*) FROM items WHERE text = '" + c.secret + "'") == "0"; }))
        << log();
    expectNoTrace(c.secret);
    if (!c.copyAtOnce) {
      EXPECT_EQ(newest("text"), before);
      killOwner();
      expectNothingBack(0);
      copyText(after);
    }
    expectRecorded(after);
    EXPECT_EQ(rows(), ++count) << log();
    before = after;
  }
  EXPECT_EQ(occurrences(log(), kForgot), forgotten) << log();
  EXPECT_EQ(occurrences(log(), kBack), 0u) << log();
}

// Another client that empties the clipboard, by None or with an empty text, and the owner of an
// older entry that clears it, remove nothing; nor does the newest entry's owner when it clears
// the clipboard after the newest entry is no longer its own.
TEST_P(ClearedSecretTest, AClearByAnotherClientOrOfAnOlderSelectionRemovesNothing) {
  startRecorder();
  // Another client clears it by None: the clipboard stays empty, as it always has.
  const pid_t first = ownSecret("none", "a copy another client clears");
  expectRecorded("a copy another client clears");
  const Outcome cleared = runProgram(findProgram("xsel"), {"--clipboard", "--clear"}, {}, environment());
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << log();
  expectUnchanged(1, "a copy another client clears");
  killPeer(first);
  expectNothingBack(0);

  // Another client copies an empty text over it.
  const pid_t second = ownSecret("none", "a copy another client empties");
  expectRecorded("a copy another client empties");
  copyText("");
  expectLogged("left out a selection: empty text (of the clipboard)");
  expectUnchanged(2, "a copy another client empties");
  killPeer(second);

  // The owner of an older entry clears the clipboard, which now holds another client's copy.
  for (const std::string how : {"none", "empty"}) {
    SCOPED_TRACE(how);
    const pid_t older = ownSecret(how, "an older copy cleared by " + how);
    expectRecorded("an older copy cleared by " + how);
    copyText("a newer copy over " + how);
    expectRecorded("a newer copy over " + how);
    kill(older, SIGUSR1);
    if (how == "none") {
      EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << log();
    } else {
      expectLogged("left out a selection: empty text (of the clipboard)", 2);
    }
    expectUnchanged(how == "none" ? 4 : 6, "a newer copy over " + how);
    killPeer(older);
  }
}

// The first copy of its server, so that the server takes its time a minute back.
// The X server hands a client that quit's resource base to the next one that connects: a program
// started after the copying one ended, which clears the clipboard within the minute, is not the
// application that copied, whose selection was gone before. So with keeping off, and with it on
// when the clipboard went to a copy left out (xclip ends once another client takes its selection).
TEST_P(ClearedSecretTest, AClearByAProgramStartedAfterTheCopyingOneQuitRemovesNothing) {
  for (const bool keep : {false, true}) {
    const std::string text = keep ? "a copy whose xclip went" : "a copy whose application quits";
    SCOPED_TRACE(text);
    startRecorder(keep ? std::vector<std::string>{} : std::vector<std::string>{"--no-keep"});
    copyText(text);
    expectRecorded(text);
    if (keep) {
      const pid_t copier = peers.back();
      copyText("");
      EXPECT_TRUE(eventually([&] { return waitpid(copier, nullptr, WNOHANG) == copier; })) << log();
      std::erase(peers, copier);
    } else {
      killOwner();
      EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << log();
    }
    const Outcome cleared = runProgram(findProgram("xsel"), {"--clipboard", "--clear"}, {}, environment());
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(value("SELECT count(*) FROM items WHERE text = '" + text + "'"), "1") << log();
    EXPECT_EQ(stopRecorder(), 0) << log();
    for (pid_t peer : std::vector<pid_t>(peers)) killPeer(peer);
  }
  EXPECT_EQ(occurrences(log(), kForgot), 0u) << log();
}

TEST_P(ClearedSecretTest, AClearMoreThanAMinuteAfterTheCopyRemovesNothing) {
  startRecorder();
  const pid_t owner = ownSecret("none", "copied a minute ago", 61000);
  expectRecorded("copied a minute ago");
  clearBy(owner);
  expectUnchanged(1, "copied a minute ago");
  // The keeper as ever: a clipboard cleared on purpose stays empty.
  killOwner();
  expectNothingBack(0);
}

// Locked at the clear, the row goes once the lock is released, after the copy that waited behind
// it; a secret cleared while it still waits in memory is never written.
TEST_P(ClearedSecretTest, ALockedHistoryPutsTheRemovalOff) {
  startRecorder();
  const pid_t written = ownSecret("none", "hunter2 written before the lock");
  expectRecorded("hunter2 written before the lock");
  lock();
  clearBy(written);
  copyText("copied while locked");
  expectLogged(kLocked);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(occurrences(log(), kForgot), 0u) << log();
  unlock();
  expectLogged(kForgot);
  expectRecorded("copied while locked");
  EXPECT_EQ(rows(), 1) << log();
  expectNoTrace("hunter2 written before the lock");

  lock();
  const pid_t waiting = ownSecret("empty", "hunter2 waiting in memory");
  expectLogged(kLocked, 2);
  clearBy(waiting);
  expectLogged(kForgot, 2);
  unlock();
  copyText("copied after the lock");
  expectRecorded("copied after the lock");
  EXPECT_EQ(rows(), 2) << log();
  expectNoTrace("hunter2 waiting in memory");
  killPeer(waiting);
  EXPECT_EQ(occurrences(log(), kBack), 0u) << log();
}

// A recorder stopped while the lock still holds the removal up says that the entry stays.
TEST_P(ClearedSecretTest, ARemovalStillLockedAtTheStopIsSaidToHaveFailed) {
  startRecorder();
  const pid_t owner = ownSecret("none", "hunter2 locked at the stop");
  expectRecorded("hunter2 locked at the stop");
  lock();
  clearBy(owner);
  // What must not happen: nothing says when the recorder has tried.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(stopRecorder(), 0) << log();
  unlock();
  EXPECT_EQ(occurrences(log(), "could not forget the newest entry: the history was still locked when the recorder was "
                               "stopped"),
            1u)
      << log();
  EXPECT_EQ(occurrences(log(), kForgot), 0u) << log();
  EXPECT_EQ(newest("text"), "hunter2 locked at the stop");
}

INSTANTIATE_TEST_SUITE_P(Displays, ClearedSecretTest, ::testing::Values(Backend::x11),
                         [](const auto&) { return "X11"; });

}  // namespace
