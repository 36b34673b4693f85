// quillo-recorder keeping the clipboard alive on Wayland: the newest entry comes back, every form,
// when its owner ends; a selection not recorded, --no-keep or a cleared kept clipboard bring
// nothing back.
#include "tests/recorder_fixture.h"

namespace {

// How long a copy may take to be recorded, and an ended owner's entry to come back: a sanitizer
// build runs several times slower.
// How long the test waits for something that must not happen.
constexpr auto kQuiet = std::chrono::milliseconds(QUILLO_SANITIZED ? 4000 : 1500);

constexpr const char* kText = "text/plain;charset=utf-8";
const std::string kBack = "the owner of the clipboard went away: the newest entry is back on it";

class KeeperWaylandTest : public RecorderTest {
 protected:
  // Ends the one kept server while the recorder, which does not wait for it, still runs.
  void killKeptServer() {
    const std::vector<pid_t> servers = keptServers();
    ASSERT_EQ(servers.size(), 1u) << log();
    kill(servers[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
  }

  bool clipboardEmpty() { return paste(kText).out.empty(); }

  // Waits for the clipboard to be empty, then expects it to stay so with nothing put back.
  void expectNothingBack(size_t restores) {
    EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << paste(kText).out;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(clipboardEmpty()) << paste(kText).out << "\n" << log();
    EXPECT_EQ(occurrences(log(), kBack), restores) << log();
  }
};

// An owner of the clipboard, and what comes back when it ends.
struct Owner {
  std::string label;
  std::vector<std::pair<std::string, std::string>> forms;  // one text/plain form: wl-copy's
  bool wlCopy = false;
};

TEST_P(KeeperWaylandTest, TheNewestEntryComesBackWithEveryFormWhenItsOwnerEnds) {
  const std::vector<Owner> owners = {
      {"wl-copy", {{"text/plain", "kept after wl-copy ended"}}, true},
      {"three forms",
       {{"text/plain;charset=utf-8", "kept in three forms \xC3\xA9"},
        {"text/html", "<p>kept in <b>three</b> forms</p>"},
        {"text/rtf", rtfWithNul}}},
  };
  startRecorder();
  for (size_t i = 0; i < owners.size(); ++i) {
    const Owner& owner = owners[i];
    SCOPED_TRACE(owner.label);
    if (owner.wlCopy) {
      copyText(owner.forms[0].second);
    } else {
      own("serve", owner.forms);
    }
    expectRecorded(owner.forms[0].second);
    killOwner();
    for (const auto& [type, bytes] : owner.forms) {
      EXPECT_TRUE(eventually([&] { return paste(type).out == bytes; }, kRecordSeconds))
          << type << ": " << hex(paste(type).out) << "\n" << log();
    }
    expectLogged(kBack, i + 1);
    // The kept selection is the entry again: neither a new row nor a selection left out.
    EXPECT_EQ(rows(), static_cast<int>(i + 1));
    EXPECT_EQ(occurrences(log(), "left out a selection"), 0u) << log();
    killKeptServer();
  }
  EXPECT_EQ(occurrences(log(), kBack), owners.size()) << log();
}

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

// What the recorder left out, and everything with --no-keep, stays gone with its owner.
struct Gone {
  std::string label;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> forms;  // the owner's, over a recorded copy
};

TEST_P(KeeperWaylandTest, WhatWasLeftOutOrNotToBeKeptNeverComesBack) {
  const std::vector<Gone> cases = {
      {"a secret", {}, {{"text/plain;charset=utf-8", "a secret kept out"}, {"x-kde-passwordManagerHint", "secret"}}},
      {"--no-keep", {"--no-keep"}, {{"text/plain;charset=utf-8", "not kept with --no-keep"}}},
  };
  for (const Gone& gone : cases) {
    SCOPED_TRACE(gone.label);
    startRecorder(gone.args);
    const size_t before = occurrences(log(), kBack);
    const std::string earlier = "recorded before " + gone.label;
    copyText(earlier);
    expectRecorded(earlier);
    own("serve", gone.forms);
    EXPECT_TRUE(eventually([&] { return paste(kText).out == gone.forms[0].second; })) << log();
    if (gone.args.empty()) {
      expectLogged("left out a selection: a password manager's hint");
    } else {
      expectRecorded(gone.forms[0].second);
    }
    killOwner();
    expectNothingBack(before);
    // A later copy that is recorded comes back when it ends, unless keeping is off.
    const std::string later = "recorded after " + gone.label;
    copyText(later);
    expectRecorded(later);
    killOwner();
    if (gone.args.empty()) {
      EXPECT_TRUE(eventually([&] { return paste(kText).out == later; }, kRecordSeconds)) << log();
      expectLogged(kBack);
      killKeptServer();
    } else {
      expectNothingBack(before);
    }
    EXPECT_EQ(occurrences(log(), kBack), before + (gone.args.empty() ? 1 : 0)) << log();
    EXPECT_EQ(stopRecorder(), 0) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, KeeperWaylandTest, ::testing::Values(Backend::wayland),
                         [](const auto&) { return "Wayland"; });

}  // namespace
