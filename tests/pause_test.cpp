// quillo-recorder pause, resume and status against a recorder on Xvfb and headless sway: a paused
// recorder records and keeps nothing new, follows a pause or a resume from the next copy on, ends a
// timed pause by itself, finds a pause again when it restarts, and reads an odd pause file as none.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/keeper_fixture.h"

namespace {

const std::string kPaused = "left out a selection: the recorder is paused (of the clipboard)";
const std::string kNoRecorder = "no quillo-recorder is running for this display\n";

// How long a running recorder may take to follow a pause or a resume: a second, as a user who
// copies right after pressing the key expects; a sanitizer build runs several times slower.
constexpr int kFollowSeconds = QUILLO_SANITIZED ? 4 : 1;

class PauseTest : public KeeperTest {
 protected:
  std::string runtimeDir() {
    for (const std::string& variable : environment())
      if (variable.starts_with("XDG_RUNTIME_DIR=")) return variable.substr(16);
    return "";
  }

  std::string pauseFile() { return runtimeDir() + "/quillo-recorder.pause"; }

  // Runs `quillo-recorder command args...` as the user's key would, in the recorder's session.
  Outcome command(const std::vector<std::string>& args) {
    return runProgram(QUILLO_RECORDER_BINARY, args, {}, environment());
  }

  // Runs a command that must succeed with one line, and returns that line.
  std::string said(const std::vector<std::string>& args) {
    const Outcome run = command(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    EXPECT_EQ(run.err, "") << args[0];
    EXPECT_EQ(occurrences(run.out, "\n"), 1u) << args[0] << ": " << run.out;
    return run.out.substr(0, run.out.find('\n'));
  }

  // Waits up to kFollowSeconds for the recorder's line `line`, `count` times in all.
  void expectFollowed(const std::string& line, size_t count = 1) {
    EXPECT_TRUE(eventually([&] { return occurrences(log(), "quillo-recorder: " + line + "\n") >= count; },
                           kFollowSeconds))
        << line << "\n" << log();
  }

  // Copies `text`, too large for a command line, with xclip or wl-copy from a file, and returns
  // once the copy tool owns the clipboard.
  void copyLarge(const std::string& text) {
    const std::string path = writeTemp(text);
    if (x11()) {
      peers.push_back(startProgram(findProgram("xclip"), {"-quiet", "-selection", "clipboard", "-i", path},
                                   environment(), -1));
    } else {
      // exec, so that the PID stopped is wl-copy's.
      peers.push_back(startProgram("/bin/sh", {"-c", "exec \"$0\" --foreground < \"$1\"", findProgram("wl-copy"), path},
                                   environment(), -1));
    }
    // On X11 the display is asked, not the copy tool, which answers no one else while it sends.
    ASSERT_TRUE(eventually([&] {
      if (x11()) return clipboardOwned();
      const Outcome listed = reader("wl-paste", {"-l"});
      return listed.status == 0 && !listed.out.empty();
    }));
  }

  // Whether a client owns the X display's CLIPBOARD.
  bool clipboardOwned() {
    xcb_connection_t* connection = xcb_connect(displayVariable(display, "DISPLAY").c_str(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(connection)) {
      const xcb_atom_t clipboard = internAtoms(connection, {"CLIPBOARD"})[0];
      auto* reply = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr);
      owned = reply && reply->owner != XCB_NONE;
      free(reply);
    }
    xcb_disconnect(connection);
    return owned;
  }

  // Copies `text` while the recorder is paused: left out with its one line, never read.
  void expectLeftOut(const std::string& text, size_t before) {
    copyText(text);
    expectLogged(kPaused, before + 1);
    EXPECT_EQ(log().find(text), std::string::npos) << log();
  }
};

TEST_P(PauseTest, PauseStatusAndResume) {
  EXPECT_EQ(said({"status"}) + "\n", kNoRecorder);
  // status creates no display's lock: it only looks for one that a recorder holds.
  for (const auto& entry : std::filesystem::directory_iterator(runtimeDir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("quillo-recorder")) << entry.path();
  startRecorder();
  EXPECT_EQ(said({"status"}), "recording");
  // The recorder of this display, however its variable spells it.
  const std::string variable = x11() ? "DISPLAY" : "WAYLAND_DISPLAY";
  const std::string spelled = x11() ? displayVariable(display, variable) + ".0"
                                    : runtimeDir() + "/" + displayVariable(display, variable);
  const Outcome otherwise =
      runProgram(QUILLO_RECORDER_BINARY, {"status"}, {}, environment({variable + "=" + spelled}));
  EXPECT_EQ(otherwise.out, "recording\n") << otherwise.err;
  copyText("before the pause");
  expectRecorded("before the pause");

  // The copy right after the key is the first one left out, and the one right after the resume
  // the first one recorded again.
  EXPECT_EQ(said({"pause"}), "paused until resumed");
  expectLeftOut("copied while paused", 0);
  expectFollowed("paused until resumed");
  EXPECT_EQ(said({"status"}), "paused until resumed");
  // A pause asked for again changes nothing, and says nothing.
  EXPECT_EQ(said({"pause"}), "paused until resumed");
  expectLeftOut("copied while paused again", 1);
  EXPECT_EQ(occurrences(log(), "paused until resumed"), 1u) << log();

  EXPECT_EQ(said({"resume"}), "recording");
  copyText("after the resume");
  expectRecorded("after the resume");
  expectFollowed("recording again");
  EXPECT_EQ(said({"status"}), "recording");
  EXPECT_EQ(rows(), 2);
  // A resume with no pause is no change.
  EXPECT_EQ(said({"resume"}), "recording");
  EXPECT_EQ(stopRecorder(), 0);
  EXPECT_EQ(occurrences(log(), "recording again"), 1u) << log();
  EXPECT_EQ(occurrences(log(), "left out a selection"), 2u) << log();
  EXPECT_EQ(said({"status"}) + "\n", kNoRecorder);
}

// status finds the recorder however busy the machine's other locks are: while files are locked
// and let go of all the time around it (as the other runs of a test suite do), it never says that
// no recorder runs.
TEST_P(PauseTest, StatusFindsTheRecorderWhileOtherLocksComeAndGo) {
  startRecorder();
  std::atomic<bool> done = false;
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      const std::string path = root + "/churn-" + std::to_string(t);
      std::vector<int> held;
      while (!done) {
        for (int i = 0; i < 50; ++i) {
          const int fd = open((path + "-" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
          else if (fd >= 0) close(fd);
        }
        for (const int fd : held) close(fd);
        held.clear();
      }
    });
  }
  int saidNone = 0;
  for (int i = 0; i < 100; ++i) saidNone += said({"status"}) != "recording";
  done = true;
  for (std::thread& thread : churn) thread.join();
  EXPECT_EQ(saidNone, 0);
}

// A pause given while the recorder reads a large selection, and a copy made right after it: that
// copy is left out, as it is when nothing was being read (the key that pauses is there to type a
// secret), though the recorder had no wait between the two reads to take the pause in.
TEST_P(PauseTest, ACopyRightAfterAPauseGivenDuringALargeReadIsLeftOut) {
  startRecorder();
  copyLarge(std::string(4 << 20, 'x'));
  EXPECT_EQ(said({"pause"}), "paused until resumed");
  const std::string secret = "a secret copied right after pause";
  copyText(secret);
  expectLogged(kPaused);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE text = '" + secret + "'"), "0") << log();
  EXPECT_EQ(log().find(secret), std::string::npos) << log();
}

// pause 1 asked for late in a second lasts that second, rather than ending at the next whole
// second a moment later: a copy made 0.2 s into it is left out, and status still says paused.
TEST_P(PauseTest, ATimedPauseLastsItsWholeDuration) {
  startRecorder();
  const auto wallClock = [] {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  // Late in a second, so that the next whole second comes well before the pause's end.
  ASSERT_TRUE(eventually([&] { return std::fmod(wallClock(), 1.0) > 0.85; }));
  const double asked = wallClock();
  const std::string until = said({"pause", "1"});
  ASSERT_TRUE(eventually([&] { return wallClock() >= std::floor(asked) + 1.02; }));
  // A machine too slow to copy within the pause says nothing of it.
  if (wallClock() - asked >= 0.5) GTEST_SKIP() << "the machine took too long to get here";
  const std::string status = said({"status"});
  copyText("copied 0.2 s into a pause of one second");
  EXPECT_EQ(status, until);
  expectLogged(kPaused);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rows(), 0) << log();
}

TEST_P(PauseTest, ATimedPauseEndsByItself) {
  startRecorder();
  const auto asked = Clock::now();
  const std::string until = said({"pause", "2"});
  EXPECT_TRUE(until.starts_with("paused until ") && until != "paused until resumed") << until;
  expectFollowed(until);
  // Its end is to the second, and nothing but the recorder's timer is there to end it. (What a
  // pause leaves out is another test's: two seconds are too few to copy within on a loaded machine.)
  EXPECT_TRUE(eventually([&] { return occurrences(log(), "quillo-recorder: recording again\n") == 1; },
                         2 + kFollowSeconds))
      << log();
  EXPECT_GE(Clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(said({"status"}), "recording");
  copyText("after the timed pause");
  expectRecorded("after the timed pause");
  EXPECT_EQ(rows(), 1);
}

TEST_P(PauseTest, APauseOutlivesARestart) {
  startRecorder();
  copyText("recorded before the pause");
  expectRecorded("recorded before the pause");
  const std::string until = said({"pause", "1h"});
  expectFollowed(until);
  EXPECT_EQ(stopRecorder(), 0);
  EXPECT_EQ(said({"status"}) + "\n", kNoRecorder);
  // The recorder started again says the pause at once, and leaves out the copy there at start.
  startRecorder();
  expectFollowed(until, 2);
  expectLogged(kPaused);
  EXPECT_EQ(said({"status"}), until);
  expectLeftOut("copied after the restart", 1);
  EXPECT_EQ(said({"resume"}), "recording");
  expectFollowed("recording again");
  copyText("recorded after the resume");
  expectRecorded("recorded after the resume");
  EXPECT_EQ(rows(), 2);
}

// The keeper keeps nothing new: the owner of a copy made while paused leaves the clipboard empty,
// without the entry recorded before over it. That entry still comes back as ever when its own
// owner ends during the pause, and its server's selection is no copy to leave out.
TEST_P(PauseTest, TheKeeperKeepsNothingNew) {
  startRecorder();
  copyText("recorded before the pause");
  expectRecorded("recorded before the pause");
  EXPECT_EQ(said({"pause"}), "paused until resumed");
  expectFollowed("paused until resumed");
  killOwner();
  EXPECT_TRUE(eventually([&] { return onClipboard("recorded before the pause"); }, kRecordSeconds)) << log();
  expectLogged(kBack);
  expectLeftOut("copied while paused", 0);
  EXPECT_TRUE(eventually([&] { return onClipboard("copied while paused"); })) << log();
  if (x11()) {
    // An application that quits asks the clipboard manager to save its clipboard: it is not saved.
    const ManagerAnswer saved = askManager(displayVariable(display, "DISPLAY"), "SAVE_TARGETS", kRecordSeconds);
    EXPECT_TRUE(saved.answered && saved.refused) << log();
  }
  killOwner();
  expectNothingBack(1);
  EXPECT_EQ(occurrences(log(), "left out a selection"), 1u) << log();
  EXPECT_EQ(rows(), 1);
}

// A copy that waits in memory for a locked history was made before the pause: it is written once
// the lock goes, while the copies made during the pause are not.
TEST_P(PauseTest, ACopyWaitingForALockedHistoryIsWrittenAllTheSame) {
  startRecorder();
  {
    HistoryLock lock(dbPath);
    copyText("copied before the pause");
    expectLogged(kWaits);
    EXPECT_EQ(said({"pause"}), "paused until resumed");
    expectFollowed("paused until resumed");
    expectLeftOut("copied while paused", 0);
  }
  expectRecorded("copied before the pause");
  EXPECT_EQ(rows(), 1);
}

// Something in the pause file's place that is not a pause the commands wrote.
struct OddFile {
  std::string label;
  std::function<void(const std::string& path)> make;
  std::string problem;
};

// An odd pause file neither stops nor holds up the recorder or the commands: it is no pause, with
// one line, and pause replaces it (a directory excepted, which it says it cannot).
TEST_P(PauseTest, AnOddPauseFileIsNoPause) {
  const std::string notAPause = "it holds no pause that quillo-recorder can read";
  const std::string notRegular = "it is not a regular file";
  const std::string aPause = root + "/a pause elsewhere";
  std::ofstream(aPause) << "until resumed\n";
  const std::vector<OddFile> cases = {
      {"garbage", [](const std::string& path) { std::ofstream(path) << "until tomorrow\n"; }, notAPause},
      {"an empty file", [](const std::string& path) { std::ofstream{path}; }, notAPause},
      // No clock counts that far, and no pause command writes it.
      {"a pause beyond every clock",
       [](const std::string& path) { std::ofstream(path) << "until 9223372036854775807\n"; },
       "it holds a pause that ends more than 7 days from now"},
      {"a pause and more",
       [](const std::string& path) { std::ofstream(path) << "until resumed\n" << std::string(1 << 20, 'x'); },
       notAPause},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, notRegular},
      // One that would block a reader which opened it as a file.
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, notRegular},
      {"a link to a pause",
       [&](const std::string& path) { std::filesystem::create_symlink(aPause, path); },
       notRegular},
  };
  for (const OddFile& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(pauseFile());
    const std::string line = "ignoring the pause file " + pauseFile() + ": " + c.problem + "; recording";
    const size_t before = occurrences(log(), line + "\n");
    startRecorder();
    expectFollowed(line, before + 1);
    EXPECT_EQ(said({"status"}), "recording");
    copyText("recorded over " + c.label);
    expectRecorded("recorded over " + c.label);
    EXPECT_EQ(stopRecorder(), 0);
    const Outcome paused = command({"pause"});
    if (c.label == "a directory") {
      expectFailure(paused, "quillo-recorder: cannot write " + pauseFile() + ": Is a directory");
      EXPECT_EQ(said({"resume"}), "recording");
      std::filesystem::remove(pauseFile());
    } else {
      EXPECT_EQ(paused.out, "paused until resumed\n") << paused.err;
      EXPECT_EQ(readFile(pauseFile()), "until resumed\n");
      EXPECT_EQ(said({"resume"}), "recording");
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pauseFile())));
  }
  EXPECT_EQ(readFile(aPause), "until resumed\n");
  // A pause damaged while it holds: recording again.
  startRecorder();
  EXPECT_EQ(said({"pause"}), "paused until resumed");
  expectFollowed("paused until resumed");
  std::ofstream(pauseFile()) << "until whenever\n";
  expectFollowed("ignoring the pause file " + pauseFile() + ": " + notAPause + "; recording again");
  copyText("recorded over a damaged pause");
  expectRecorded("recorded over a damaged pause");
}

INSTANTIATE_TEST_SUITE_P(Displays, PauseTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

class PauseCommandTest : public HistoryTest {};

// Every bad duration or argument, or a session without its runtime directory, fails with one line
// and leaves the pause as it was; the longest pause is seven days in any unit.
TEST_F(PauseCommandTest, BadDurationsAndArgumentsChangeNothing) {
  const std::string runtime = root + "/runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const std::string file = runtime + "/quillo-recorder.pause";
  std::ofstream(file) << "until resumed\n";
  const std::string duration = "quillo-recorder: pause takes a duration such as 90 (seconds), 10m, 2h or 1d, not '";
  const std::string tooLong = "quillo-recorder: pause lasts 7 days at most, not '";
  const std::string noRuntime =
      "quillo-recorder: XDG_RUNTIME_DIR is not set: the pause lives in the session's runtime directory";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> variables = {};
  };
  std::vector<Case> cases;
  for (const char* bad : {"0", "0d", "-5", "+5", "5x", "m", "", " 10", "10 m", "1.5h", "5M", "1w", "10ms", "0x10"})
    cases.push_back({{"pause", bad}, duration + bad + "'"});
  for (const char* bad : {"8d", "604801", "169h", "10081m", "99999999999999999999", "99999999999999999d"})
    cases.push_back({{"pause", bad}, tooLong + bad + "'"});
  const std::vector<Case> others = {
      {{"pause", "10m", "10m"}, "quillo-recorder: pause takes one duration at most"},
      {{"resume", "now"}, "quillo-recorder: resume takes no argument"},
      {{"status", "--verbose"}, "quillo-recorder: status takes no argument"},
      {{"pause"}, noRuntime, {"XDG_RUNTIME_DIR"}},
      {{"pause", "10m"}, noRuntime, {"XDG_RUNTIME_DIR=runtime"}},
      {{"resume"}, noRuntime, {"XDG_RUNTIME_DIR"}},
      {{"status"}, noRuntime, {"XDG_RUNTIME_DIR="}},
      {{"status"}, "quillo-recorder: neither WAYLAND_DISPLAY nor DISPLAY is set: there is no display to ask about"},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " '" + (c.args.size() > 1 ? c.args[1] : "") + "'");
    std::vector<std::string> variables = {"XDG_RUNTIME_DIR=" + runtime};
    variables.insert(variables.end(), c.variables.begin(), c.variables.end());
    expectFailure(runProgram(QUILLO_RECORDER_BINARY, c.args, {}, environment(variables)), c.message);
    EXPECT_EQ(readFile(file), "until resumed\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime), {}), 1);
  }
  for (const auto& [good, seconds] : std::vector<std::pair<std::string, int64_t>>{
           {"604800", 604800}, {"10080m", 604800}, {"168h", 604800}, {"7d", 604800}, {"1s", 1}, {"090", 90}}) {
    SCOPED_TRACE(good);
    const int64_t before = time(nullptr);
    const Outcome paused =
        runProgram(QUILLO_RECORDER_BINARY, {"pause", good}, {}, environment({"XDG_RUNTIME_DIR=" + runtime}));
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_TRUE(paused.out.starts_with("paused until ")) << paused.out;
    const int64_t until = std::stoll(readFile(file).substr(6));
    EXPECT_GE(until, before + seconds);
    // A pause starts at the next whole second, so that it lasts its whole duration.
    EXPECT_LE(until, time(nullptr) + 1 + seconds);
    EXPECT_EQ(readFile(file), "until " + std::to_string(until) + "\n");
    struct stat mode;
    ASSERT_EQ(stat(file.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
  }
}

}  // namespace
