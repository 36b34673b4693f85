// quillo-recorder against the suite's hostile owners on x11.
#include "tests/recorder_fixture.h"

namespace {

constexpr bool sanitized = QUILLO_SANITIZED;
// How long an ordinary copy may take to be recorded; a sanitizer build runs slower.
constexpr int recordSeconds = sanitized ? 10 : 3;
constexpr long long MiB = 1 << 20;

// The peak resident memory of process `pid` (VmHWM) in bytes, or -1.
long long peakBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class RecorderX11HostileTest : public RecorderTest {
 protected:
  // Copies `text` with xclip and expects it recorded within recordSeconds.
  void copyAndExpect(const std::string& text) {
    copyText(text);
    xclips.push_back(peers.back());
    EXPECT_TRUE(eventually([&] { return newest("text") == text; }, recordSeconds))
        << "not recorded in time: " << text << "\n" << log();
  }

  // Every xclip still serves its selection or ended on its own, having lost it: none was killed
  // (an X error kills an Xlib client with status 1). The last one still owns the clipboard.
  void expectXclipsUnharmed(const std::string& last) {
    for (pid_t xclip : xclips) {
      int status = 0;
      if (waitpid(xclip, &status, WNOHANG) != xclip) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip ended with status " << status;
      std::erase(peers, xclip);
      EXPECT_NE(xclip, xclips.back()) << "the clipboard's owner is gone";
    }
    xclips.clear();
    EXPECT_EQ(paste("UTF8_STRING").out, last);
  }

  void stopPeer(pid_t pid) {
    stopProcess(pid);
    std::erase(peers, pid);
  }

  std::vector<pid_t> xclips;
};

// An owner that keeps the recorder waiting, sends too much or hides a hint: its selection is left
// out with one line by its deadline, and ordinary copies made after it are recorded at once, the
// owners of those copies unharmed and the recorder's memory as small as before.
TEST_P(RecorderX11HostileTest, HostileOwnersCostOneDeadlineAndNoMemory) {
  struct Case {
    std::vector<std::string> owner;         // test_owner's mode and arguments
    std::vector<std::string> recorderArgs;
    std::string leftOut;                    // its one log line, or "" when its text is recorded
    bool primary = false;                   // it owns PRIMARY: clipboard copies go on at once
    long long peak = 0;                     // the most the recorder may have held, when checked
  };
  const std::string text = "left out a selection: its text did not arrive, or not within --max-size";
  const std::string forms = "left out a selection: its owner did not list its forms";
  const std::string hint = "left out a selection: a password manager's hint that does not clearly say it is no secret";
  const std::vector<Case> cases = {
      {{"drip"}, {}, text + " (of the clipboard: the owner did not send it in time)"},
      {{"poke"}, {}, forms + " (of the clipboard: the owner did not send it in time)"},
      {{"primary-drip"}, {"--primary"}, text + " (of the primary selection: the owner did not send it in time)", true},
      {{"hint-silent"}, {}, hint + " (of the clipboard: the owner did not send it in time)"},
      {{"hint-long"}, {}, hint + " (of the clipboard: it holds more than 64 bytes)"},
      {{"huge-targets"}, {}, ""},  // UTF8_STRING is among the first 4096 targets
      // As large as one request may be on Xvfb: larger properties grow by appending, which takes
      // the server longer than a form's deadline.
      {{"oversized", "16000000"}, {"--max-size", "1M"}, text + " (of the clipboard: it holds more than 1048576 bytes)",
       false, 10 * MiB},
  };
  int copies = 0;
  for (const Case& hostile : cases) {
    SCOPED_TRACE(hostile.owner[0]);
    startRecorder(hostile.recorderArgs);
    const std::string before = log();
    startOwner(hostile.owner);
    if (!hostile.primary && !hostile.leftOut.empty()) {
      EXPECT_TRUE(eventually([&] { return log().find(hostile.leftOut) != std::string::npos; }, recordSeconds + 1))
          << log();
    }
    if (hostile.leftOut.empty()) {
      EXPECT_TRUE(eventually([&] { return newest("text") == "after a huge list of targets"; }, recordSeconds))
          << log();
    }
    if (hostile.peak && !sanitized) {
      EXPECT_LT(peakBytes(recorder), hostile.peak);
    }
    for (int i = 0; i < 3; ++i) {
      const auto made = Clock::now();
      copyAndExpect("copy " + std::to_string(++copies));
      std::this_thread::sleep_until(made + kCopyPace);
    }
    expectXclipsUnharmed("copy " + std::to_string(copies));
    const std::string lines = log().substr(before.size());
    EXPECT_EQ(occurrences(lines, "left out a selection"), hostile.leftOut.empty() ? 0u : 1u) << lines;
    if (!hostile.leftOut.empty()) {
      EXPECT_EQ(occurrences(lines, hostile.leftOut), 1u) << lines;
    }
    if (!sanitized) {
      EXPECT_LT(residentBytes(recorder), 10 * MiB);
    }
    EXPECT_EQ(stopRecorder(), 0) << log();
    for (pid_t peer : std::vector<pid_t>(peers)) stopPeer(peer);
  }
}

// Copies made while the recorder cannot read (stopped, or busy) pile up: it reads the newest
// alone, and the owners of the older ones, which it never asks, are unharmed.
TEST_P(RecorderX11HostileTest, APileOfCopiesCostsOneReadOfTheNewest) {
  startRecorder();
  copyAndExpect("before the pile");
  for (int round = 0; round < 2; ++round) {
    kill(recorder, SIGSTOP);
    std::string last;
    for (int i = 1; i <= 3; ++i) {
      last = "piled " + std::to_string(i) + " of round " + std::to_string(round);
      copyText(last);
      xclips.push_back(peers.back());
      // Each owns the clipboard before the next, so that the order is the one made.
      EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == last; }));
    }
    kill(recorder, SIGCONT);
    EXPECT_TRUE(eventually([&] { return newest("text") == last; }, recordSeconds)) << log();
    expectXclipsUnharmed(last);
  }
  // The two older copies of each round are left out, each with its line.
  EXPECT_EQ(occurrences(log(), "left out a selection: a newer selection replaced it before it was read"), 4u) << log();
  EXPECT_EQ(occurrences(log(), "left out a selection"), 4u) << log();
}

// A recorder given up in the middle of a large INCR transfer leaves its owner able to finish and
// to serve the next reader.
TEST_P(RecorderX11HostileTest, AReadGivenUpMidTransferLeavesItsOwnerServing) {
  startRecorder({"--max-size", "1M"});
  const std::string large(4 << 20, 'l');
  copyText(large);  // xclip sends it in INCR pieces, and the recorder stops at 1 MiB
  xclips.push_back(peers.back());
  expectLogged("left out a selection: its text did not arrive, or not within --max-size (of the clipboard: it holds "
               "more than 1048576 bytes)");
  EXPECT_EQ(paste("UTF8_STRING").out.size(), large.size());
  copyAndExpect("after the large one");
  expectXclipsUnharmed("after the large one");

  // Stopped, most likely in the middle of a transfer, and continued past the form's deadline.
  copyText(std::string(16 << 20, 's'));
  xclips.push_back(peers.back());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(recorder, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  kill(recorder, SIGCONT);
  copyAndExpect("after the stop");
  expectXclipsUnharmed("after the stop");
}

// An owner that is still sending, slowly and as INCR asks, when the recorder gives its read up is
// drained to its last piece: it finishes, instead of waiting for ever for a deletion, which would
// leave it unable to serve anyone else.
TEST_P(RecorderX11HostileTest, AnOwnerStillSendingWhenItsReadIsGivenUpFinishes) {
  startRecorder();
  own("slow-incr");
  pid_t& owner = peers.back();
  expectLogged("left out a selection: its text did not arrive, or not within --max-size (of the clipboard: the owner "
               "did not send it in time)");
  int status = -1;
  EXPECT_TRUE(eventually([&] { return waitpid(owner, &status, WNOHANG) == owner; }, 30))
      << "the owner still waits for the recorder to take its next piece";
  if (WIFEXITED(status)) owner = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  copyAndExpect("after the slow owner");
}

// DISPLAY may name a screen the server does not have: the recorder and copy say so in one line.
TEST_P(RecorderX11HostileTest, ADisplayWithoutTheScreenFailsInOneLine) {
  std::string screen;
  std::vector<std::string> variables = RecorderTest::environment();
  for (std::string& variable : variables)
    if (variable.starts_with("DISPLAY=")) screen = (variable += ".1").substr(8);
  createHistory();
  insert(Row{.text = "to copy", .date = 1000.0});
  const Outcome copied = run({"copy"}, {}, {"DISPLAY=" + screen, "WAYLAND_DISPLAY"});
  EXPECT_EQ(copied.status, 1);
  EXPECT_EQ(occurrences(copied.err, "\n"), 1u) << copied.err;
  EXPECT_NE(copied.err.find("the X display " + screen + " has no screen 1"), std::string::npos) << copied.err;
  const Outcome recorded = runProgram(QUILLO_RECORDER_BINARY, {}, {}, variables);
  EXPECT_EQ(recorded.status, 1);
  EXPECT_EQ(recorded.err, "quillo-recorder: cannot reach a clipboard: the X display " + screen + " has no screen 1\n");
}

INSTANTIATE_TEST_SUITE_P(Displays, RecorderX11HostileTest, ::testing::Values(Backend::x11),
                         [](const auto&) { return "X11"; });

}  // namespace
