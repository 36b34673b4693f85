// quillo-recorder keeping the clipboard alive on X11: the newest entry comes back, every form, when
// its owner ends; a cleared clipboard, a selection left out and --no-keep bring nothing back; the
// recorder answers CLIPBOARD_MANAGER's SAVE_TARGETS unless another clipboard manager holds it.
#include <xcb/xcb.h>

#include "quillo_cli/clipboard/x11.h"
#include "tests/recorder_fixture.h"

namespace {

// How long a copy may take to be recorded, and an ended owner's entry to come back: a sanitizer
// build runs several times slower.
constexpr int kBackSeconds = QUILLO_SANITIZED ? 5 : 1;
// How long the test waits for something that must not happen.
constexpr auto kQuiet = std::chrono::milliseconds(QUILLO_SANITIZED ? 4000 : 1500);

const std::string kBack = "the owner of the clipboard went away: the newest entry is back on it";
const std::string kOtherManager = "another clipboard manager owns CLIPBOARD_MANAGER: ";

// What the owner of CLIPBOARD_MANAGER answered when asked for `target`.
struct ManagerAnswer {
  bool answered = false;           // a SelectionNotify came within the time given
  bool refused = false;            // its property was None
  std::vector<std::string> atoms;  // the names of the atoms it sent, for TARGETS
};

// Converts CLIPBOARD_MANAGER to `target` from a window of its own, as an application that quits
// does with SAVE_TARGETS, and waits up to `seconds` for the answer.
ManagerAnswer askManager(const std::string& display, const std::string& target, int seconds) {
  ManagerAnswer answer;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return answer;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, {"CLIPBOARD_MANAGER", target, "_QUILLO_TEST_ANSWER"});
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_convert_selection(connection, window, atoms[0], atoms[1], atoms[2], XCB_CURRENT_TIME);
  xcb_flush(connection);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!answer.answered && Clock::now() < deadline && !xcb_connection_has_error(connection)) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY && notify->requestor == window) {
      answer.answered = true;
      answer.refused = notify->property == XCB_ATOM_NONE;
    }
    free(event);
  }
  if (answer.answered && !answer.refused) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, atoms[2], XCB_ATOM_ATOM, 0, 1024), nullptr);
    const auto* values = reply ? static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)) : nullptr;
    for (int i = 0; reply && reply->format == 32 && i < xcb_get_property_value_length(reply) / 4; ++i) {
      auto* name = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, values[i]), nullptr);
      if (name) answer.atoms.emplace_back(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
      free(name);
    }
    free(reply);
  }
  xcb_disconnect(connection);
  return answer;
}

class KeeperX11Test : public RecorderTest {
 protected:
  std::string displayName() {
    for (const std::string& variable : display.environment)
      if (variable.starts_with("DISPLAY=")) return variable.substr(8);
    return "";
  }

  bool clipboardEmpty() { return paste("UTF8_STRING").out.empty(); }

  // Ends `owner`, one of the peers, at once, as a crash would.
  void killPeer(pid_t owner) {
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    std::erase(peers, owner);
  }

  // Waits for the clipboard to be empty, then expects it to stay so with nothing put back.
  void expectNothingBack(size_t restores) {
    EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << paste("UTF8_STRING").out;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(clipboardEmpty()) << paste("UTF8_STRING").out << "\n" << log();
    EXPECT_EQ(occurrences(log(), kBack), restores) << log();
    EXPECT_TRUE(keptServers().empty()) << log();
  }
};

// An owner of the clipboard, and what comes back when it ends.
struct Owner {
  std::string label;
  std::vector<std::pair<std::string, std::string>> forms;  // xclip's one UTF8_STRING, or served
  bool xclip = false;
};

TEST_P(KeeperX11Test, TheNewestEntryComesBackWithEveryFormWhenItsOwnerEnds) {
  const std::vector<Owner> owners = {
      {"xclip", {{"UTF8_STRING", "kept after xclip ended"}}, true},
      // Copy's own server hands its clipboard to the recorder, as the clipboard manager, and ends.
      {"three forms",
       {{"UTF8_STRING", "kept in three forms \xC3\xA9"},
        {"text/html", "<p>kept in <b>three</b> forms</p>"},
        {"text/rtf", rtfWithNul}}},
  };
  startRecorder();
  for (size_t i = 0; i < owners.size(); ++i) {
    const Owner& owner = owners[i];
    SCOPED_TRACE(owner.label);
    if (owner.xclip) {
      copyText(owner.forms[0].second);
    } else {
      own("serve", owner.forms);
    }
    expectRecorded(owner.forms[0].second);
    killOwner();
    const auto killed = Clock::now();
    EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == owner.forms[0].second; }, kBackSeconds))
        << "not back within " << kBackSeconds << " s\n"
        << log();
    const auto back = Clock::now() - killed;
    for (const auto& [type, bytes] : owner.forms) {
      EXPECT_EQ(hex(paste(type).out), hex(bytes)) << type << "\n" << log();
    }
    std::cerr << owner.label << ": back after " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
              << " ms\n";
    expectLogged(kBack, i + 1);
    // The kept selection is the entry again: neither a new row nor a selection left out.
    EXPECT_EQ(rows(), static_cast<int>(2 * i + 1));
    EXPECT_EQ(occurrences(log(), "left out a selection"), 0u) << log();
    ASSERT_EQ(keptServers().size(), 1u) << log();
    // A new copy takes the clipboard from the kept server, which ends on its own; the next owner
    // takes it from that copy in turn.
    const pid_t kept = keptServers()[0];
    copyText("after the kept " + owner.label);
    expectRecorded("after the kept " + owner.label);
    EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
    if (!keptServers().empty()) stopProcess(kept);
  }
  EXPECT_EQ(occurrences(log(), kBack), owners.size()) << log();
}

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
  EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == "copied before its owner ended"; }, kBackSeconds))
      << log();
  expectLogged(kBack);
  kill(later, SIGUSR1);
  EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == "copied as its owner ended"; }, kRecordSeconds))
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
      EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == "cleared on purpose"; }, kBackSeconds)) << log();
      // The next owner takes the clipboard from the kept server, which ends.
      for (pid_t server : keptServers()) stopProcess(server);
    }
  }
}

// What the recorder left out, and everything with --no-keep, stays gone with its owner.
struct Gone {
  std::string label;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> forms;  // the owner's, after a recorded copy
};

TEST_P(KeeperX11Test, WhatWasLeftOutOrNotToBeKeptNeverComesBack) {
  const std::vector<Gone> cases = {
      {"a secret", {}, {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}},
      {"--no-keep", {"--no-keep"}, {}},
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
      expectLogged("left out a selection: a password manager's hint");
      // Refused the hand-over, the owner goes on serving its secret.
      EXPECT_EQ(paste("UTF8_STRING").out, "hunter2");
    }
    killOwner();
    expectNothingBack(before);
    // A later copy that is recorded comes back when it ends, unless keeping is off.
    const std::string later = "recorded after " + gone.label;
    copyText(later);
    expectRecorded(later);
    killOwner();
    if (gone.args.empty()) {
      EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == later; }, kBackSeconds)) << log();
      expectLogged(kBack, before + 1);
      for (pid_t server : keptServers()) stopProcess(server);
    } else {
      expectNothingBack(before);
      // Nobody owns CLIPBOARD_MANAGER: the server itself refuses.
      const ManagerAnswer targets = askManager(displayName(), "TARGETS", kRecordSeconds);
      EXPECT_TRUE(targets.refused && targets.atoms.empty()) << "--no-keep took CLIPBOARD_MANAGER";
    }
    EXPECT_EQ(stopRecorder(), 0) << log();
    for (pid_t peer : std::vector<pid_t>(peers)) stopProcess(peer);
    peers.clear();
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
  EXPECT_TRUE(eventually([&] { return paste("UTF8_STRING").out == "saved by the recorder"; })) << log();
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
