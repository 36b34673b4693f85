// quillo-recorder keeping the clipboard alive on both display systems: the newest entry comes
// back, every form, when its owner ends; a selection left out or --no-keep bring nothing back; a
// locked history neither holds up the watching nor keeps the newest entry off the clipboard, and a
// primary selection never takes the clipboard's place as the entry to keep.
#include <functional>

#include "tests/keeper_fixture.h"

namespace {

const std::string kLocked = "could not keep the clipboard after its owner went away: the history is locked";

// An owner of the clipboard, and what comes back when it ends.
struct Owner {
  std::string label;
  std::vector<std::pair<std::string, std::string>> forms;  // the copy tool's one text form, or served
  bool copyTool = false;                                   // xclip or wl-copy
};

TEST_P(KeeperTest, TheNewestEntryComesBackWithEveryFormWhenItsOwnerEnds) {
  const std::string copyTool = x11() ? "xclip" : "wl-copy";
  const std::vector<Owner> owners = {
      {copyTool, {{x11() ? "UTF8_STRING" : "text/plain", "kept after " + copyTool + " ended"}}, true},
      // On X11 copy's own server hands its clipboard to the recorder, as the clipboard manager, and ends.
      {"three forms",
       {{textType(), "kept in three forms \xC3\xA9"},
        {"text/html", "<p>kept in <b>three</b> forms</p>"},
        {"text/rtf", rtfWithNul}}},
  };
  startRecorder();
  for (size_t i = 0; i < owners.size(); ++i) {
    const Owner& owner = owners[i];
    SCOPED_TRACE(owner.label);
    if (owner.copyTool) {
      copyText(owner.forms[0].second);
    } else {
      own("serve", owner.forms);
    }
    expectRecorded(owner.forms[0].second);
    killOwner();
    if (x11()) {
      const auto killed = Clock::now();
      EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == owner.forms[0].second; }, kBackSeconds))
          << "not back within " << kBackSeconds << " s\n"
          << log();
      const auto back = Clock::now() - killed;
      for (const auto& [type, bytes] : owner.forms) {
        EXPECT_EQ(hex(paste(type).out), hex(bytes)) << type << "\n" << log();
      }
      std::cerr << owner.label << ": back after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms\n";
    } else {
      for (const auto& [type, bytes] : owner.forms) {
        EXPECT_TRUE(eventually([&] { return paste(type).out == bytes; }, kRecordSeconds))
            << type << ": " << hex(paste(type).out) << "\n" << log();
      }
    }
    expectLogged(kBack, i + 1);
    // The kept selection is the entry again: neither a new row nor a selection left out. On X11 a
    // copy after each round adds one.
    EXPECT_EQ(rows(), static_cast<int>(x11() ? 2 * i + 1 : i + 1));
    EXPECT_EQ(occurrences(log(), "left out a selection"), 0u) << log();
    if (x11()) {
      ASSERT_EQ(keptServers().size(), 1u) << log();
      // A new copy takes the clipboard from the kept server, which ends on its own; the next owner
      // takes it from that copy in turn.
      const pid_t kept = keptServers()[0];
      copyText("after the kept " + owner.label);
      expectRecorded("after the kept " + owner.label);
      EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
      if (!keptServers().empty()) stopProcess(kept);
    } else {
      killKeptServer();
    }
  }
  EXPECT_EQ(occurrences(log(), kBack), owners.size()) << log();
}

// What the recorder left out, and everything with --no-keep, stays gone with its owner.
struct Gone {
  std::string label;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> forms;  // the owner's, over a recorded copy
};

TEST_P(KeeperTest, WhatWasLeftOutOrNotToBeKeptNeverComesBack) {
  using Forms = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Gone> cases = {
      {"a secret",
       {},
       {{textType(), x11() ? "hunter2" : "a secret kept out"}, {"x-kde-passwordManagerHint", "secret"}}},
      // On X11 the copy recorded before is what goes with its owner.
      {"--no-keep", {"--no-keep"}, x11() ? Forms{} : Forms{{textType(), "not kept with --no-keep"}}},
  };
  for (const Gone& gone : cases) {
    SCOPED_TRACE(gone.label);
    startRecorder(gone.args);
    const size_t before = occurrences(log(), kBack);
    const std::string earlier = "recorded before " + gone.label;
    copyText(earlier);
    expectRecorded(earlier);
    if (!gone.forms.empty()) {
      own("serve", gone.forms);
      EXPECT_TRUE(eventually([&] { return onClipboard(gone.forms[0].second); })) << log();
      if (gone.args.empty()) {
        expectLogged("left out a selection: a password manager's hint");
      } else {
        expectRecorded(gone.forms[0].second);
      }
      // Refused the hand-over (X11's), the owner goes on serving its secret.
      EXPECT_EQ(paste(textType()).out, gone.forms[0].second);
    }
    killOwner();
    expectNothingBack(before);
    // A later copy that is recorded comes back when it ends, unless keeping is off.
    const std::string later = "recorded after " + gone.label;
    copyText(later);
    expectRecorded(later);
    killOwner();
    if (gone.args.empty()) {
      EXPECT_TRUE(eventually([&] { return onClipboard(later); }, x11() ? kBackSeconds : kRecordSeconds)) << log();
      expectLogged(kBack, before + 1);
      if (x11()) {
        for (pid_t server : keptServers()) stopProcess(server);
      } else {
        killKeptServer();
      }
    } else {
      expectNothingBack(before);
      if (x11()) {
        // Nobody owns CLIPBOARD_MANAGER: the server itself refuses.
        const ManagerAnswer targets = askManager(displayVariable(display, "DISPLAY"), "TARGETS", kRecordSeconds);
        EXPECT_TRUE(targets.refused && targets.atoms.empty()) << "--no-keep took CLIPBOARD_MANAGER";
      }
    }
    EXPECT_EQ(occurrences(log(), kBack), before + (gone.args.empty() ? 1 : 0)) << log();
    EXPECT_EQ(stopRecorder(), 0) << log();
    for (pid_t peer : std::vector<pid_t>(peers)) stopProcess(peer);
    peers.clear();
  }
}

TEST_P(KeeperTest, ALockedHistoryNeitherHoldsUpTheWatchingNorKeepsTheEntryOff) {
  startRecorder();
  const std::string text = "kept while the history is locked";
  copyText(text);
  expectRecorded(text);
  const std::string since = "copied right after the entry came back";
  {
    HistoryLock lock(dbPath);
    const auto killed = Clock::now();
    killOwner();
    EXPECT_TRUE(eventually([&] { return onClipboard(text); }, kBackSeconds)) << paste(textType()).out << "\n" << log();
    const auto back = Clock::now();
    expectLogged(kBack);
    // A copy made right after is read at once, and waits in memory for the lock; the kept entry
    // gives way to it.
    copyText(since);
    EXPECT_TRUE(eventually([&] { return occurrences(log(), kWaits) == 1; }, kBackSeconds)) << log();
    const auto read = Clock::now();
    EXPECT_TRUE(onClipboard(since)) << paste(textType()).out;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cerr << "under the lock: the entry back " << ms(back - killed) << " ms after its owner ended, the next copy read "
              << ms(read - back) << " ms after it was made (both within a paste's polling)\n";
  }
  expectRecorded(since);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(onClipboard(since)) << paste(textType()).out;
  EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
}

// A copy whose owner ends while it still waits in memory for a locked history is the newest all
// the same: it comes back from memory, and is written once the lock is released.
TEST_P(KeeperTest, ACopyThatStillWaitsForALockedHistoryComesBack) {
  startRecorder();
  copyText("written before the lock");
  expectRecorded("written before the lock");
  const std::string text = "copied while the history is locked";
  {
    HistoryLock lock(dbPath);
    copyText(text);
    expectLogged(kWaits);
    killOwner();
    EXPECT_TRUE(eventually([&] { return onClipboard(text); }, kBackSeconds)) << paste(textType()).out << "\n" << log();
    expectLogged(kBack);
  }
  expectRecorded(text);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(onClipboard(text)) << paste(textType()).out;
}

// An entry that the recorder does not hold in memory is read from the history by the kept server,
// which does not wait for the lock: the log says why the entry is not back.
struct ReadFromTheHistory {
  std::string label;
  std::function<void()> copy;  // leaves the entry on the clipboard, recorded
};

TEST_P(KeeperTest, AnEntryReadFromALockedHistoryIsLoggedAsLocked) {
  startRecorder();
  const std::string large((1 << 20) + 4096, 'x');
  const std::string text = "the same text as the newest entry";
  const std::vector<ReadFromTheHistory> cases = {
      {"larger than the recorder holds",
       [&] {
         if (x11()) {
           copyText(large);  // test_owner, copy's server, would hand it over to the recorder at once
         } else {
           own("serve", {{textType(), large}});
         }
         EXPECT_TRUE(eventually([&] { return newest("length(text)") == std::to_string(large.size()); })) << log();
       }},
      // The row holds HTML that the copy lacks: the copy's forms are not the entry's.
      {"a copy without the entry's HTML",
       [&] {
         own("serve", {{textType(), text}, {"text/html", "<b>the entry's HTML</b>"}});
         expectRecorded(text);
         const size_t same = occurrences(log(), "left out a selection: the same as the newest entry");
         copyText(text);
         expectLogged("left out a selection: the same as the newest entry", same + 1);
       }},
  };
  for (const ReadFromTheHistory& c : cases) {
    SCOPED_TRACE(c.label);
    c.copy();
    const size_t locked = occurrences(log(), kLocked);
    HistoryLock lock(dbPath);
    killOwner();
    EXPECT_TRUE(eventually([&] { return occurrences(log(), kLocked) == locked + 1; }, kBackSeconds)) << log();
  }
  EXPECT_EQ(log().find("no longer in the history"), std::string::npos) << log();
}

TEST_P(KeeperTest, APrimarySelectionNeverTakesTheClipboardsPlace) {
  startRecorder({"--primary"});
  copyText("copied");
  expectRecorded("copied");
  copyText("selected", true);
  expectRecorded("selected");
  // The clipboard's owner ends; the primary selection's stays.
  std::swap(peers[peers.size() - 2], peers.back());
  killOwner();
  EXPECT_TRUE(eventually([&] { return onClipboard("copied"); }, kBackSeconds))
      << paste(textType()).out << "\n" << log();
  expectLogged(kBack);
}

INSTANTIATE_TEST_SUITE_P(Displays, KeeperTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

}  // namespace
