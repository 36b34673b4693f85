// quillo-recorder against the suite's hostile owners on wayland: each costs at most its deadline
// and one log line, and the ordinary copies around it are recorded on time.
#include <filesystem>

#include "tests/recorder_fixture.h"

namespace {

class RecorderWaylandTest : public RecorderTest {
 protected:
  // Makes `count` ordinary copies a second apart and expects each recorded within its time.
  void copyAndExpectRecorded(const std::string& label, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string text = label + ", copy " + std::to_string(i + 1);
      const auto made = Clock::now();
      copyText(text);
      EXPECT_TRUE(eventually([&] { return newest("text") == text; }, kRecordSeconds)) << text << "\n" << log();
      std::this_thread::sleep_until(made + kCopyPace);
    }
  }

  // How many sockets process `pid` holds open.
  static size_t socketsOf(pid_t pid) {
    size_t count = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
    }
    return count;
  }

  // Stops a hostile owner that the test is done with, once.
  static void stopOwner(pid_t& owner) {
    stopProcess(owner);
    owner = -1;
  }
};

// The hostile owners of tests/owner_wayland.cpp, what the recorder says of each, and what it keeps.
struct Hostile {
  std::string mode;
  std::string logged;    // the one line of a selection left out; "" when it is recorded
  std::string recorded;  // the text recorded of it, when it is
  bool copyAtOnce = false;  // copy while the owner still holds the read, not after its line
};

TEST_P(RecorderWaylandTest, HostileOwnersCostTheirDeadlineAndOneLineAndNoCopyIsLost) {
  const std::string late = "left out a selection: its text did not arrive, or not within --max-size (of the clipboard: ";
  const std::string hint = "left out a selection: a password manager's hint that does not clearly say it is no secret";
  const std::vector<Hostile> cases = {
      {"drip", late + "the owner did not send it in time)", ""},
      {"drip", late + "a newer selection came first)", "", true},
      {"wedge", late + "the owner did not send it in time)", ""},
      {"hint-silent", hint, ""},
      {"hint-long", hint, ""},
      {"oversized", late + "it holds more than 1048576 bytes)", ""},
      // Wayland shows the end of a form only as the end of its pipe: half a text looks whole.
      {"vanish", "", std::string("after nothing, the vanish owner's text").substr(0, 19)},
      {"many-types", "", "after nothing, the many-types owner's text"},
  };
  startRecorder({"--max-size", "1M"});
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.mode + (hostile.copyAtOnce ? " (a copy at once)" : ""));
    const size_t linesBefore = occurrences(log(), "left out a selection");
    own(hostile.mode);
    const size_t owner = peers.size() - 1;  // copies add peers after it
    if (hostile.mode == "many-types") {
      // Its offers may overflow the compositor's queue to any client, the recorder and wl-copy
      // included: the recorder then records it, leaves it out with a line, or notices the lost
      // connection, says so and connects again.
      const auto lostLines = [&] {
        return occurrences(log(), "quillo-recorder: lost the Wayland display") + occurrences(log(), "stopped answering");
      };
      EXPECT_TRUE(eventually([&] {
        return lostLines() > 0 || occurrences(log(), "left out a selection") > linesBefore ||
               newest("text") == hostile.recorded;
      }, QUILLO_SANITIZED ? 8 : 4)) << log();
      const size_t lost = lostLines();
      EXPECT_LE(lost, 1u) << log();
      if (lost == 0) {
        EXPECT_EQ(occurrences(log(), "left out a selection") - linesBefore + (newest("text") == hostile.recorded), 1u)
            << log();
      }
      stopOwner(peers[owner]);
      EXPECT_TRUE(running(recorder));
      copyAndExpectRecorded(hostile.mode, 3);
    } else if (!hostile.logged.empty()) {
      if (!hostile.copyAtOnce) {
        EXPECT_TRUE(eventually([&] { return occurrences(log(), hostile.logged) > 0; }, kRecordSeconds)) << log();
      }
      copyAndExpectRecorded(hostile.mode, 3);
      EXPECT_EQ(occurrences(log(), "left out a selection") - linesBefore, 1u) << log();
      EXPECT_NE(log().find(hostile.logged), std::string::npos) << log();
    } else {
      EXPECT_TRUE(eventually([&] { return newest("text") == hostile.recorded; }, kRecordSeconds)) << log();
      copyAndExpectRecorded(hostile.mode, 3);
      EXPECT_EQ(occurrences(log(), "left out a selection"), linesBefore) << log();
    }
    EXPECT_EQ(log().find("after nothing"), std::string::npos) << "a log line holds a selection's text\n" << log();
    if (!QUILLO_SANITIZED) {  // the sanitizers' shadow memory counts as resident
      // What the read took goes back to the system once it is done.
      EXPECT_TRUE(eventually([&] { return residentBytes(recorder) < (10 << 20); }, 2))
          << residentBytes(recorder) << " bytes resident after the " << hostile.mode << " owner";
    }
    stopOwner(peers[owner]);
  }
  copyAndExpectRecorded("after them all", 1);
}

// Selections that pile up while the recorder cannot run cost one read, of the newest, and a line
// for each older one.
TEST_P(RecorderWaylandTest, APileOfCopiesCostsOneReadOfTheNewest) {
  startRecorder();
  copyAndExpectRecorded("before the pile", 1);
  kill(recorder, SIGSTOP);
  std::string last;
  for (int i = 1; i <= 3; ++i) {
    last = "piled " + std::to_string(i);
    copyText(last);
    // Each owns the selection before the next, so that the order is the one made.
    EXPECT_TRUE(eventually([&] { return paste("text/plain").out == last; }));
  }
  kill(recorder, SIGCONT);
  EXPECT_TRUE(eventually([&] { return newest("text") == last; }, kRecordSeconds)) << log();
  EXPECT_EQ(paste("text/plain").out, last);
  expectLogged("left out a selection: a newer selection replaced it before it was read (of the clipboard)", 2);
  EXPECT_EQ(occurrences(log(), "left out a selection"), 2u) << log();
  EXPECT_EQ(rows(), 2);
}

// A client that sets selections as fast as it can, for 20 s: the recorder keeps up with it, or
// connects again when the compositor drops it, and records every copy made right after.
TEST_P(RecorderWaylandTest, AStormOfSelectionsDoesNotEndRecording) {
  startRecorder();
  own("storm");
  // The storm's length is what is tested, not a wait for something to happen.
  constexpr auto kStormLength = std::chrono::seconds(20);
  std::this_thread::sleep_for(kStormLength);
  stopOwner(peers.back());
  const std::string replaced = "left out a selection: a newer selection replaced it before it was read";
  const size_t stormed = occurrences(log(), replaced);
  EXPECT_GT(stormed, 10'000u) << "the storm was no storm";
  ASSERT_TRUE(running(recorder)) << log().substr(0, 2000);
  const std::vector<std::string> copies = {"after the storm, copy 1", "after the storm, copy 2",
                                           "after the storm, copy 3"};
  for (const std::string& copy : copies) {
    const auto made = Clock::now();
    copyText(copy);
    std::this_thread::sleep_until(made + kCopyPace);
  }
  for (const std::string& copy : copies)
    EXPECT_TRUE(eventually([&] { return value("SELECT count(*) FROM items WHERE text = '" + copy + "'") == "1"; },
                           kRecordSeconds))
        << copy;
  EXPECT_TRUE(running(recorder));
  const size_t losses = occurrences(log(), "quillo-recorder: lost the Wayland display");
  std::printf("the storm's selections left out: %zu, connections lost: %zu\n", stormed, losses);
  // No log line holds the storm's text.
  EXPECT_EQ(log().find("after nothing"), std::string::npos);
}

// A compositor that goes away and comes back on the same socket (a restart, or one that dropped
// the recorder): one line, and recording goes on in the same process.
TEST_P(RecorderWaylandTest, ALostConnectionIsMadeAgainWithOneLine) {
  const std::string back = "the owner of the clipboard went away: the newest entry is back on it";
  startRecorder();
  copyAndExpectRecorded("before the compositor restarted", 1);
  // The keeper puts each selection back once: one kept before the loss does not keep the first
  // selection after it from coming back.
  killOwner();
  expectLogged(back);
  ASSERT_EQ(restartSway(display), "");
  const std::string name = displayVariable(display, "WAYLAND_DISPLAY");
  expectLogged("quillo-recorder: lost the Wayland display " + name + ": connecting to it again\n");
  copyText("after the compositor restarted");
  expectRecorded("after the compositor restarted", QUILLO_SANITIZED ? 20 : 10);
  killOwner();
  expectLogged(back, 2);
  EXPECT_TRUE(eventually([&] { return paste("text/plain").out == "after the compositor restarted"; })) << log();
  EXPECT_TRUE(running(recorder));
  EXPECT_EQ(occurrences(log(), "lost the Wayland display"), 1u) << log();
  EXPECT_EQ(occurrences(log(), "quillo-recorder: recording "), 1u) << log();
}

// Beside the Wayland display, the X display of DISPLAY is watched for its CLIPBOARD's owner alone:
// that X server going away ends nothing and holds nothing up, and the Wayland copies go on being
// recorded.
TEST_P(RecorderWaylandTest, AnXDisplayBesideThatGoesAwayChangesNothing) {
  DisplayServer x11 = startXvfb();
  ASSERT_GT(x11.pid, 0);
  startRecorder({}, "", {"DISPLAY=" + displayVariable(x11, "DISPLAY")});
  copyText("before the X display went away");
  expectRecorded("before the X display went away");
  const size_t sockets = socketsOf(recorder);
  stopDisplay(x11);
  // Its connection to the X display is closed, not polled for ever.
  EXPECT_TRUE(eventually([&] { return socketsOf(recorder) == sockets - 1; })) << sockets << "\n" << log();
  copyText("after the X display went away");
  expectRecorded("after the X display went away");
  EXPECT_EQ(kill(recorder, 0), 0) << log();
  EXPECT_EQ(occurrences(log(), "quillo-recorder: "), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, RecorderWaylandTest, ::testing::Values(Backend::wayland),
                         [](const auto&) { return "Wayland"; });

}  // namespace
