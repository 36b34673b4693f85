// End-to-end: a running recorder follows a forget. A copy still waiting in memory for a locked
// history is left out when forget --all or --matching came for it, a forgotten newest entry is not
// put back when its owner ends, and an odd notice is ignored with one line.
#include <sys/stat.h>

#include <filesystem>

#include "tests/keeper_fixture.h"

namespace {

const std::string kNotPutBack = "forget removed the newest entry: it is not put back on the clipboard";
const std::string kLeftOut = "left out a selection of the clipboard (";

class ForgetNoticeTest : public KeeperTest {
 protected:
  Outcome forget(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"forget"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(QUILLO_RECORDER_BINARY, all, {}, environment());
  }

  std::string runtimeDir() {
    for (const std::string& variable : environment())
      if (variable.starts_with("XDG_RUNTIME_DIR=")) return variable.substr(16);
    return "";
  }

  std::string noticePath() { return runtimeDir() + "/quillo-recorder.forgot"; }

  // Copies `text` while the history is locked, and runs forget with `args` once the copy waits in
  // memory. The recorder is held stopped while forget runs, as a busy machine may hold it, so that
  // forget comes first for sure.
  void forgetWhileACopyWaits(const std::string& text, const std::vector<std::string>& args) {
    const size_t waits = occurrences(log(), kWaits);
    {
      HistoryLock lock(dbPath);
      copyText(text);
      expectLogged(kWaits, waits + 1);
      kill(recorder, SIGSTOP);
    }
    const Outcome forgot = forget(args);
    kill(recorder, SIGCONT);
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    EXPECT_EQ(forgot.err, "");
  }

  // Ends the recorder and the owners of this round, and empties the history, for a fresh one.
  void endRound() {
    EXPECT_EQ(stopRecorder(), 0) << log();
    exec("DELETE FROM items");
    for (pid_t server : keptServers()) stopProcess(server);
    for (pid_t peer : std::vector<pid_t>(peers)) stopProcess(peer);
    peers.clear();
  }
};

// A copy that waits in memory for a locked history when forget --all empties it is never written
// after it: forget says it removed everything, and the history stays empty. Its one line says which
// selection it was, never what it held.
TEST_P(ForgetNoticeTest, ForgetAllLeavesNoCopyMadeBeforeIt) {
  startRecorder();
  copyText("recorded before");
  expectRecorded("recorded before");
  std::this_thread::sleep_for(kCopyPace);
  forgetWhileACopyWaits("copied before forget --all", {"--all"});
  expectLogged("bytes, copied at ");
  EXPECT_EQ(occurrences(log(), kLeftOut + "26 bytes, copied at "), 1u) << log();
  EXPECT_EQ(occurrences(log(), "): forget --all came before it was written\n"), 1u) << log();
  EXPECT_EQ(log().find("copied before forget --all"), std::string::npos) << log();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rows(), 0) << log();
  // Nor is it put back when its owner ends.
  killOwner();
  expectNothingBack(0);
  // A copy after the forget is recorded as ever.
  copyText("copied after forget --all");
  expectRecorded("copied after forget --all");
}

// A copy waiting in memory when forget runs: --matching leaves it out when its query finds it, by
// the lowercasing rule of quillo-cli search, and leaves it to be written when it does not;
// forget N... numbers only the history's entries, and leaves it too.
struct WaitingCase {
  std::string label;
  std::string copy;
  std::vector<std::string> args;
  bool leftOut = false;
};

TEST_P(ForgetNoticeTest, ACopyWaitingInMemoryIsLeftOutWhenTheForgetFindsIt) {
  const std::vector<WaitingCase> cases = {
      {"found", "a SECRET waiting copy", {"--matching", "secret"}, true},
      {"found by the lowercasing rule",
       "waiting \xC3\x9CN\xC3\x8F"
       "CODE copy",
       {"--matching", "\xC3\xBCn\xC3\xAF"},
       true},
      {"not found", "a plain waiting copy", {"--matching", "secret"}, false},
      {"forget 1", "a waiting copy after forget 1", {"1"}, false},
  };
  for (const WaitingCase& with : cases) {
    SCOPED_TRACE(with.label);
    startRecorder();
    const size_t leftOut = occurrences(log(), kLeftOut);
    copyText("recorded before");
    expectRecorded("recorded before");
    std::this_thread::sleep_for(kCopyPace);
    // Counted before the forget: the recorder may say it before the forget's command has ended.
    const size_t found = occurrences(log(), "): forget --matching found it before it was written");
    forgetWhileACopyWaits(with.copy, with.args);
    const std::string remains = with.args[0] == "1" ? "" : "recorded before";
    if (with.leftOut) {
      expectLogged("): forget --matching found it before it was written", found + 1);
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(value("SELECT group_concat(text, '|') FROM items"), remains) << log();
      killOwner();
      expectNothingBack(0);
    } else {
      expectRecorded(with.copy);
      EXPECT_EQ(value("SELECT group_concat(text, '|') FROM (SELECT text FROM items ORDER BY date)"),
                remains.empty() ? with.copy : remains + "|" + with.copy)
          << log();
    }
    EXPECT_EQ(occurrences(log(), kLeftOut), leftOut + (with.leftOut ? 1 : 0)) << log();
    EXPECT_EQ(log().find(with.copy), std::string::npos) << log();
    endRound();
  }
}

// The newest entry, forgotten while its owner still runs: it is not put back when the owner ends,
// whichever forget removed it. A forget that leaves it (forget 2) leaves it to be put back.
struct NewestCase {
  std::string label;
  std::vector<std::string> args;
  bool back = false;
};

TEST_P(ForgetNoticeTest, AForgottenNewestEntryIsNotPutBackWhenItsOwnerEnds) {
  const std::vector<NewestCase> cases = {
      {"forget 1", {"1"}, false},
      {"forget --matching", {"--matching", "TO BE"}, false},
      {"forget --all", {"--all"}, false},
      {"forget 2", {"2"}, true},
  };
  for (const NewestCase& with : cases) {
    SCOPED_TRACE(with.label);
    startRecorder();
    const size_t back = occurrences(log(), kBack), notPutBack = occurrences(log(), kNotPutBack);
    copyText("recorded before");
    expectRecorded("recorded before");
    std::this_thread::sleep_for(kCopyPace);
    const std::string newest = "the newest, to be forgotten";
    copyText(newest);
    expectRecorded(newest);
    const Outcome forgot = forget(with.args);
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    if (with.back) {
      killOwner();
      EXPECT_TRUE(eventually([&] { return onClipboard(newest); }, x11() ? kBackSeconds : kRecordSeconds)) << log();
      expectLogged(kBack, back + 1);
      EXPECT_EQ(occurrences(log(), kNotPutBack), notPutBack) << log();
    } else {
      expectLogged(kNotPutBack, notPutBack + 1);
      killOwner();
      expectNothingBack(back);
      EXPECT_EQ(value("SELECT count(*) FROM items WHERE text = '" + newest + "'"), "0") << log();
    }
    endRound();
  }
}

// A history locked when the recorder asks whether forget removed the newest entry: nothing is put
// back while it is not known, and the question is asked again once the lock is gone.
TEST_P(ForgetNoticeTest, AForgetFollowedUnderALockPutsNothingBackUntilItIsKnown) {
  startRecorder();
  const std::string newest = "the newest, forgotten under a lock";
  copyText(newest);
  expectRecorded(newest);
  kill(recorder, SIGSTOP);
  const Outcome forgot = forget({"1"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  {
    HistoryLock lock(dbPath);
    kill(recorder, SIGCONT);
    expectLogged("the history is locked: the newest entry is not put back until it is known whether forget removed it");
    killOwner();
    expectLogged("could not keep the clipboard after its owner went away: a forget came, and the history was locked"
                 " when asked whether it removed the newest entry");
    expectNothingBack(0);
  }
  expectLogged(kNotPutBack);
  expectNothingBack(0);
}

// Something odd at the notice's path, put there as forget puts its notice: the recorder says once
// that it ignores it, and records on, without stalling. A directory there keeps forget from
// leaving its notice, which forget says after it removed the entries.
struct OddNotice {
  std::string label;
  std::function<void(const std::string&)> make;  // makes the odd file at the path given
  std::string problem;
};

TEST_P(ForgetNoticeTest, AnOddNoticeIsIgnoredWithOneLine) {
  const std::vector<OddNotice> cases = {
      {"garbage", [](const std::string& path) { std::ofstream(path) << "forget everything\n"; },
       "it holds no forget notice that quillo-recorder can read"},
      {"a date that is none", [](const std::string& path) { std::ofstream(path) << "all nan\n"; },
       "it holds no forget notice that quillo-recorder can read"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a symbolic link", [this](const std::string& path) { std::filesystem::create_symlink(dbPath, path); },
       "it is not a regular file"},
      {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); },
       "it is not a regular file"},
  };
  startRecorder();
  for (const OddNotice& odd : cases) {
    SCOPED_TRACE(odd.label);
    std::filesystem::remove_all(noticePath());
    // Made beside it and renamed over, so that the recorder sees it whole.
    const std::string made = runtimeDir() + "/odd notice";
    const std::string line = "ignoring the forget notice " + noticePath() + ": " + odd.problem + "\n";
    const size_t before = occurrences(log(), line);
    odd.make(made);
    std::filesystem::rename(made, noticePath());
    expectLogged(line, before + 1);
    const std::string copy = "recorded after " + odd.label;
    copyText(copy);
    expectRecorded(copy);
    EXPECT_EQ(occurrences(log(), line), before + 1) << log();
    std::this_thread::sleep_for(kCopyPace);
  }
  const Outcome forgot = forget({"1"});
  EXPECT_EQ(forgot.status, 0);
  EXPECT_EQ(forgot.out, "removed 1 entry\n");
  EXPECT_TRUE(forgot.err.starts_with("quillo-recorder: cannot write " + noticePath() + ": ")) << forgot.err;
  EXPECT_TRUE(forgot.err.ends_with(": a running recorder may still put back what was forgotten\n")) << forgot.err;
}

// Two forgets back to back, both done before the recorder looks at the notice (a busy machine
// may hold it that long): the copy the first one found is still left out, though the second
// notice took the first one's place.
TEST_P(ForgetNoticeTest, TwoForgetsBackToBackLeaveOutWhatTheFirstFound) {
  startRecorder();
  copyText("recorded before");
  expectRecorded("recorded before");
  std::this_thread::sleep_for(kCopyPace);
  const size_t waits = occurrences(log(), kWaits);
  {
    HistoryLock lock(dbPath);
    copyText("a SECRET waiting copy");
    expectLogged(kWaits, waits + 1);
    kill(recorder, SIGSTOP);
  }
  const Outcome first = forget({"--matching", "secret"});
  const Outcome second = forget({"--matching", "unrelated"});
  kill(recorder, SIGCONT);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE text LIKE '%SECRET%'"), "0") << log();
  EXPECT_EQ(occurrences(log(), "): forget --matching found it before it was written"), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, ForgetNoticeTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

}  // namespace
