// quillo-recorder keeping the clipboard alive where only Wayland shows it: data-control cannot
// make a restore conditional, nor tell a kept clipboard cleared from one whose server ended.
#include "tests/keeper_fixture.h"

namespace {

constexpr const char* kText = "text/plain;charset=utf-8";

class KeeperWaylandTest : public KeeperTest {};

// The user copies the moment the owner of the newest entry ends, round after round: the restore,
// which data-control cannot make conditional, never takes the clipboard from that copy. The copy
// is on the clipboard and recorded every round, whether the entry went back before it or not.
// A copy made as the owner of the newest entry ends is never replaced by that entry. Data-control
// cannot take the clipboard only while it is empty: a copy that the compositor makes in the one
// round trip between the kept server's look and its set is replaced by it. The kept server finds
// that out and takes the entry off again, with one line; the older entry never stays over the copy.
TEST_P(KeeperWaylandTest, ACopyMadeAsItsOwnerEndsIsNeverReplacedByTheRestore) {
  constexpr int kRounds = 20;
  const std::string lost = "a newer selection came just before the entry went back and was replaced by it";
  startRecorder();
  copyText("copy 0");
  expectRecorded("copy 0");
  int inTheGap = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string text = "copy " + std::to_string(round);
    const std::string before = "copy " + std::to_string(round - 1);
    SCOPED_TRACE(text);
    const size_t lostBefore = occurrences(log(), lost);
    killOwner();
    copyText(text);
    EXPECT_TRUE(eventually([&] { return paste(kText).out == text || occurrences(log(), lost) > lostBefore; },
                           kRecordSeconds))
        << log();
    // A kept server that took the clipboard before the copy has ended; one after it would stay.
    EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
    EXPECT_NE(paste(kText).out, before) << log();
    if (occurrences(log(), lost) > lostBefore) {
      ++inTheGap;
      // The copy's owner was cancelled: the next round starts from a copy that stands.
      killOwner();
      copyText(text);
    }
    expectRecorded(text);
    EXPECT_TRUE(eventually([&] { return paste(kText).out == text; }, kRecordSeconds)) << log();
  }
  EXPECT_EQ(paste(kText).out, "copy " + std::to_string(kRounds)) << log();
  std::cerr << occurrences(log(), kBack) << " of " << kRounds << " entries went back before the copy, " << inTheGap
            << " in the gap\n";
}

// Data-control cannot tell a kept selection cleared from one whose server ended: either way the
// recorder lets it go, once put back.
TEST_P(KeeperWaylandTest, AKeptClipboardClearedIsNotFought) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "wl-copy --clear" : "the kept server ended");
    startRecorder();
    const size_t before = occurrences(log(), kBack);
    const std::string text = std::string("kept, then ") + (clear ? "cleared" : "ended");
    copyText(text);
    expectRecorded(text);
    killOwner();
    EXPECT_TRUE(eventually([&] { return paste(kText).out == text; }, kRecordSeconds)) << log();
    if (clear) {
      EXPECT_EQ(runProgram(findProgram("wl-copy"), {"--clear"}, {}, environment()).status, 0);
    } else {
      killKeptServer();
    }
    expectNothingBack(before + 1);
    EXPECT_EQ(stopRecorder(), 0) << log();
  }
}

// The owner of a styled entry ends, and the user copies the same words plainly before the recorder,
// busy (stopped here), has taken in either: no desktop keeper offered anything, and the user's
// plain copy, made after the owner went away, stands. Nothing goes back over it.
TEST_P(KeeperWaylandTest, APlainCopyOfTheSameTextAfterItsOwnerEndedStands) {
  startRecorder();
  const std::string text = "plain after the end", html = "<b>plain</b> after the end";
  own("serve", {{kText, text}, {"text/html", html}});
  EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kRecordSeconds)) << log();
  kill(recorder, SIGSTOP);
  killOwner();
  copyText(text);
  EXPECT_TRUE(eventually([&] { return paste(kText).out == text; })) << log();
  const pid_t plain = peers.back();
  kill(recorder, SIGCONT);
  EXPECT_TRUE(eventually([&] { return occurrences(log(), "the same as the newest entry") > 0 ||
                                      occurrences(log(), "back on the clipboard") > 0; },
                         kRecordSeconds))
      << log();
  std::this_thread::sleep_for(kQuiet);
  const Outcome types = reader("wl-paste", {"-l"});
  EXPECT_EQ(types.out.find("text/html"), std::string::npos) << types.out << "\n" << log();
  EXPECT_EQ(occurrences(log(), "the desktop's keeper offered the newest entry again"), 0u) << log();
  // wl-copy ends when another client takes the clipboard from it.
  EXPECT_TRUE(running(plain)) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, KeeperWaylandTest, ::testing::Values(Backend::wayland),
                         [](const auto&) { return "Wayland"; });

}  // namespace
