// quillo-recorder keeping the clipboard alive where only X11 shows it: a copy whose key press came
// before the entry went back stands, a kept selection replaced at once is not called left out, a
// clipboard cleared on purpose stays empty; the recorder answers CLIPBOARD_MANAGER's SAVE_TARGETS
// unless another clipboard manager holds it.
#include "tests/keeper_fixture.h"

namespace {

const std::string kOtherManager = "another clipboard manager owns CLIPBOARD_MANAGER: ";

class KeeperX11Test : public KeeperTest {
 protected:
  std::string displayName() { return displayVariable(display, "DISPLAY"); }
};

// The user copies in another application as the first owner ends: that copy carries the time of
// its key press, taken before the entry went back, and is set only after. The X server refuses a
// selection older than the clipboard's last change, so the entry must go back with the time of
// the selection that went away: the later copy then stands, and is recorded.
TEST_P(KeeperX11Test, ACopyWhoseKeyPressCameBeforeTheRestoreStands) {
  startRecorder();
  copyText("copied before its owner ended");
  expectRecorded("copied before its owner ended");
  const pid_t first = peers.back();
  startOwner({"late-copy", "copied as its owner ended"});
  const pid_t later = peers.back();
  killPeer(first);
  EXPECT_TRUE(eventually([&] { return paste(textType()).out == "copied before its owner ended"; }, kBackSeconds))
      << log();
  expectLogged(kBack);
  kill(later, SIGUSR1);
  EXPECT_TRUE(eventually([&] { return paste(textType()).out == "copied as its owner ended"; }, kRecordSeconds))
      << "the later copy was refused\n"
      << log();
  expectRecorded("copied as its owner ended");
  EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
}

// Owners end one after another, and each time the user copies the moment the entry is back, before
// the recorder has read the kept server's selection: that selection is the recorder's own, and no
// line says it was left out; every copy is recorded.
TEST_P(KeeperX11Test, AKeptSelectionReplacedAtOnceIsNotCalledLeftOut) {
  constexpr int kRounds = 20;
  startRecorder();
  copyText("copy 0");
  expectRecorded("copy 0");
  for (int round = 1; round <= kRounds; ++round) {
    const std::string text = "copy " + std::to_string(round);
    SCOPED_TRACE(text);
    const pid_t previous = peers.back();
    startOwner({"chase-copy", text});
    killPeer(previous);
    expectRecorded(text);
    expectLogged(kBack, static_cast<size_t>(round));
  }
  EXPECT_EQ(occurrences(log(), "left out a selection"), 0u) << log();
  EXPECT_EQ(rows(), kRounds + 1) << log();
  EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
}

// An application that empties the clipboard on purpose, and then ends, leaves it empty; the same
// application ending without clearing it has its entry put back.
TEST_P(KeeperX11Test, AClipboardClearedOnPurposeStaysEmpty) {
  startRecorder();
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared, then ended" : "ended");
    own("clear");
    expectRecorded("cleared on purpose");
    if (clear) {
      kill(peers.back(), SIGUSR1);
      EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << log();
    }
    killOwner();
    if (clear) {
      expectNothingBack(1);
    } else {
      EXPECT_TRUE(eventually([&] { return paste(textType()).out == "cleared on purpose"; }, kBackSeconds)) << log();
      // The next owner takes the clipboard from the kept server, which ends.
      for (pid_t server : keptServers()) stopProcess(server);
    }
  }
}

// The recorder as the clipboard manager: it lists SAVE_TARGETS and says a clipboard is saved once
// it has recorded it, refuses a selection it left out, and never takes CLIPBOARD_MANAGER from
// another clipboard manager.
TEST_P(KeeperX11Test, SaveTargetsIsAnsweredOnceTheClipboardIsRecorded) {
  startRecorder();
  const ManagerAnswer targets = askManager(displayName(), "TARGETS", kRecordSeconds);
  EXPECT_TRUE(targets.answered && !targets.refused) << log();
  EXPECT_EQ(targets.atoms, (std::vector<std::string>{"TARGETS", "SAVE_TARGETS"}));

  // Asked at once after the copy: the answer waits for the read.
  own("serve", {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
  ManagerAnswer save = askManager(displayName(), "SAVE_TARGETS", kRecordSeconds);
  EXPECT_TRUE(save.answered && save.refused) << log();
  copyText("saved by the recorder");
  EXPECT_TRUE(eventually([&] { return paste(textType()).out == "saved by the recorder"; })) << log();
  save = askManager(displayName(), "SAVE_TARGETS", kRecordSeconds);
  EXPECT_TRUE(save.answered && !save.refused) << log();
  EXPECT_EQ(newest("text"), "saved by the recorder");
  EXPECT_EQ(occurrences(log(), kOtherManager), 0u) << log();
}

TEST_P(KeeperX11Test, AnotherClipboardManagerIsLeftInCharge) {
  if (findProgram("csd-clipboard").empty()) GTEST_SKIP() << "csd-clipboard is not installed";
  const pid_t manager = startClipboardManager(displayName());
  ASSERT_GT(manager, 0);
  peers.push_back(manager);
  startRecorder();
  expectLogged(kOtherManager);
  copyText("with another manager");
  expectRecorded("with another manager");
  // The other manager still answers CLIPBOARD_MANAGER: csd-clipboard lists no SAVE_TARGETS
  // under the recorder's two names alone.
  const ManagerAnswer targets = askManager(displayName(), "TARGETS", kRecordSeconds);
  EXPECT_TRUE(targets.answered) << log();
  EXPECT_NE(targets.atoms, (std::vector<std::string>{"TARGETS", "SAVE_TARGETS"}));
  EXPECT_EQ(occurrences(log(), kOtherManager), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, KeeperX11Test, ::testing::Values(Backend::x11), [](const auto&) { return "X11"; });

}  // namespace
