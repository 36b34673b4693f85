// The recorder and copy on the two big desktops, headless, as a user's session has them: KWin with
// Xwayland, mutter, which starts its own Xwayland and offers no data-control, and mutter as the
// window manager of an X display, as GNOME's X11 session.
#include <algorithm>
#include <functional>
#include <iostream>
#include <set>

#include "tests/keeper_fixture.h"

namespace {

// A desktop reads through its own Xwayland and portals: a copy takes longer to be recorded there.
constexpr int kDesktopRecordSeconds = QUILLO_SANITIZED ? 30 : 15;
const std::string kPython = "/usr/bin/python3";
// What the recorder says when it puts the whole entry back over a desktop keeper's selection.
const std::string kReofferedLine =
    "the desktop's keeper offered the newest entry again with fewer forms: the whole entry is back on the clipboard";

// What the compositors and their X servers are called as owners of a selection; no entry is
// theirs, whoever's copy they carry.
const std::set<std::string> kCompositors = {"mutter", "Mutter", "gnome-shell", "GNOME Shell", "kwin_wayland",
                                            "KWin", "kwin", "Xwayland", "org.gnome.Mutter", "org.kde.kwin"};

class Desktops : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // What quillo-cli's copy server and the GTK applications see of the session.
    variables = environment();
    variables.insert(variables.end(), {"NO_AT_BRIDGE=1", "GTK_A11Y=none", "GSETTINGS_BACKEND=memory"});
    // Without a session bus GLib would start one of its own through X11 (dbus-launch), which would
    // outlive the test: KWin's session here has none, so its applications get one that is not there.
    if (displayVariable(display, "DBUS_SESSION_BUS_ADDRESS").empty())
      variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + root + "/no-session-bus");
  }

  bool mutter() const { return GetParam() == Backend::mutter || GetParam() == Backend::mutterX11; }

  bool hasQt() { return runProgram(kPython, {"-c", "import PyQt5.QtWidgets"}, {}, environment()).status == 0; }

  // Starts tests/qt_copy.py as an X11 client and returns once it owns the clipboard; its PID is
  // the last of `peers`.
  void copyFromQt(const std::string& text, const std::string& html, const std::string& rtf) {
    std::vector<std::string> qt = variables;
    qt.push_back("QT_QPA_PLATFORM=xcb");
    // KWin takes an X11 selection to Wayland only while an X11 window is active, as it first tells.
    if (kwin()) openX11Window("org.quillo.QtHost");
    startOwner({std::string(QUILLO_SOURCE_DIR) + "/tests/qt_copy.py", text, html, rtf}, kPython, qt);
  }

  bool hasChromium() { return !findProgram("chromium").empty() && !findProgram("xdotool").empty(); }

  // Starts Chromium as an X11 client (as on KWin, where it runs on Xwayland by default) on a page
  // whose styled words it selects, then copies them as a user does: ctrl+c typed into its window
  // (xdotool, through the X server's XTEST). Its PID is the last of `peers`.
  void copyFromChromium() {
    const std::string page = root + "/page.html";
    std::ofstream(page) << "<!doctype html><title>loading</title><div id=e contenteditable><b>bold</b> chromium "
                           "words</div><script>e.focus(); document.execCommand('selectAll'); "
                           "document.title = 'quillo page ready';</script>\n";
    std::vector<std::string> chromium = variables;
    chromium.push_back("HOME=" + root);
    peers.push_back(startProgram(findProgram("chromium"),
                                 {"--no-sandbox", "--user-data-dir=" + root + "/chromium", "--no-first-run",
                                  "--no-default-browser-check", "--disable-gpu", "--password-store=basic",
                                  "--ozone-platform=x11", "--app=file://" + page},
                                 chromium, -1));
    const auto xdotool = [&](const std::vector<std::string>& args) {
      std::vector<std::string> bounded = {"-k", "5", "30", findProgram("xdotool")};
      bounded.insert(bounded.end(), args.begin(), args.end());
      return runProgram(findProgram("timeout"), bounded, {}, environment());
    };
    // xdotool's search fails outright when a window it walks goes away meanwhile (BadWindow), as
    // Chromium's do while it starts: it is asked again.
    Outcome found;
    ASSERT_TRUE(eventually([&] {
      found = xdotool({"search", "--name", "^quillo page ready$"});
      return found.status == 0 && !found.out.empty();
    }, kDesktopRecordSeconds)) << found.err;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    const Outcome focused = xdotool({"windowfocus", "--sync", window});
    EXPECT_EQ(focused.status, 0) << focused.err;
    const Outcome typed = xdotool({"key", "--clearmodifiers", "ctrl+c"});
    EXPECT_EQ(typed.status, 0) << typed.err;
  }

  // Stops the last of `peers` and every process it started (a browser's).
  void quitApplication() {
    const std::vector<pid_t> tree = processTree(peers.back());
    stopProcess(peers.back());
    peers.back() = -1;
    for (pid_t pid : tree)
      if (running(pid)) stopProcess(pid);
  }

  bool hasGtk(const std::string& version) {
    return runProgram(kPython, {"-c", "import gi; gi.require_version('Gtk', '" + version + "')"}, {}, environment())
               .status == 0;
  }

  // Starts tests/gtk4_copy.py as a Wayland client (an X11 one on an X display) and returns once it
  // has copied; its PID is the last of `peers`.
  void copyFromGtk4(const std::string& appId, const std::string& text, const std::string& html,
                    const std::string& rtf = "") {
    std::vector<std::string> gtk = variables;
    gtk.push_back(x11() ? "GDK_BACKEND=x11" : "GDK_BACKEND=wayland");
    std::vector<std::string> args = {std::string(QUILLO_SOURCE_DIR) + "/tests/gtk4_copy.py", appId, text, html};
    if (!rtf.empty()) args.push_back(rtf);
    startOwner(args, kPython, gtk);
  }

  // Opens an X11 window (tests/gtk_window.py through Xwayland) and returns once it is active.
  void openX11Window(const std::string& appId) {
    std::vector<std::string> gtk = variables;
    gtk.push_back("GDK_BACKEND=x11");
    startOwner({std::string(QUILLO_SOURCE_DIR) + "/tests/gtk_window.py", appId}, kPython, gtk);
  }

  // Copies `text` with xclip, an X11 client of Xwayland, which stays in the foreground.
  void copyWithXclip(const std::string& text) {
    peers.push_back(startProgram(findProgram("xclip"), {"-quiet", "-selection", "clipboard", "-i", writeTemp(text)},
                                 environment(), -1));
  }

  void expectNewestText(const std::string& text) {
    EXPECT_TRUE(eventually([&] { return newest("text") == text; }, kDesktopRecordSeconds))
        << "newest: " << newest("text") << "\n" << log();
  }

  // No entry is the compositor's, or its X server's: such an owner only carries another's copy.
  void expectNoEntryOfTheCompositor() {
    const std::string names = value("SELECT group_concat(appName, '|') FROM items");
    std::istringstream each(names);
    for (std::string name; std::getline(each, name, '|');)
      EXPECT_EQ(kCompositors.count(name), 0u) << name << " in " << names << "\n" << log();
  }

  // What a client of the desktop pastes of `type`: wl-paste (which on mutter takes the keyboard
  // focus for a moment to read the clipboard as any client does), or xclip on an X display. With
  // no type, the text in whichever type the owner offers it.
  Outcome pasteOnDesktop(const std::string& type) {
    if (x11()) return paste(type.empty() ? "UTF8_STRING" : type);
    std::vector<std::string> args = {"-k", "5", "20", findProgram("wl-paste"), "-n"};
    if (!type.empty()) args.insert(args.end(), {"-t", type});
    return runProgram(findProgram("timeout"), args, {}, environment());
  }

  // A plain copy of the newest entry's text was just made: the recorder reads it as the same as the
  // newest entry, and puts nothing back over it, whatever it took it for (it has done it a few
  // seconds later).
  void expectThePlainCopyStands() {
    EXPECT_TRUE(eventually([&] { return log().find("the same as the newest entry") != std::string::npos ||
                                        log().find(kReofferedLine) != std::string::npos; },
                           kDesktopRecordSeconds))
        << log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(offered().find("text/html"), std::string::npos) << offered() << "\n" << log();
    EXPECT_EQ(occurrences(log(), kReofferedLine), 0u) << log();
  }

  // The types the clipboard's owner offers, a line each.
  std::string offered() {
    if (x11()) return paste("TARGETS").out;
    return runProgram(findProgram("timeout"), {"-k", "5", "20", findProgram("wl-paste"), "-l"}, {}, environment()).out;
  }

  std::vector<std::string> variables;
};

// Each compositor started every process of its session below the one the test started, and each
// of them ends with stopDisplay.
TEST_P(Desktops, StopEveryProcessOfTheSession) {
  std::vector<pid_t> tree = processTree(display.pid);
  if (display.x > 0) tree.push_back(display.x);  // the X server that mutter manages
  std::set<std::string> names;
  for (pid_t pid : tree) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_EQ(names.count("Xwayland"), x11() ? 0u : 1u) << ::testing::PrintToString(names);
  if (mutter()) {
    EXPECT_EQ(names.count("mutter"), 1u) << ::testing::PrintToString(names);
    EXPECT_EQ(names.count("dbus-daemon"), 1u) << ::testing::PrintToString(names);
  }
  const std::string x = displayVariable(display, "DISPLAY");
  ASSERT_TRUE(x.starts_with(":")) << x;
  const std::string socket = "/tmp/.X11-unix/X" + x.substr(1), lock = "/tmp/.X" + x.substr(1) + "-lock";
  // Xvfb's files are its own, and not always there: a mutter starting beside it as another user
  // was seen removing the lock of a running Xvfb, whose clients still reach it (abstract socket).
  if (!x11()) {
    EXPECT_TRUE(std::filesystem::exists(socket)) << socket;
  }

  stopDisplay(display);
  for (pid_t pid : tree) EXPECT_FALSE(running(pid)) << pid << " is left running";
  if (x11()) return;
  // The display's lock file names the server that holds it: once it is gone, the number is free
  // for another run's server, whose socket may already be there, and whose lock may follow it an
  // instant later.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string holder = readFile(lock);
        if (holder.empty()) return !std::filesystem::exists(socket);
        return std::count(tree.begin(), tree.end(), std::atoi(holder.c_str())) == 0;
      },
      2))
      << socket << " or " << lock << " is left behind";
}

// mutter offers no data-control, so the recorder watches the clipboard through Xwayland, where
// mutter mirrors the Wayland clipboard (or the X display mutter manages); KWin offers it, and the
// recorder stays on Wayland.
TEST_P(Desktops, RecorderTakesTheDesktopsRoute) {
  startRecorder();
  const std::string expected =
      mutter() ? "recording CLIPBOARD of the X display " + displayVariable(display, "DISPLAY") + " "
               : "recording the clipboard of the Wayland display " + displayVariable(display, "WAYLAND_DISPLAY") + " ";
  EXPECT_NE(log().find(expected), std::string::npos) << expected << "\n" << log();
}

// A GTK 4 application copies styled text: the entry has its HTML, and copy puts both forms back
// for a Wayland client to paste.
TEST_P(Desktops, RecordsTextAndHtmlFromAGtk4Application) {
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  const std::string text = "styled words", html = "<b>styled</b> words";
  copyFromGtk4("org.quillo.StyledEditor", text, html);
  expectNewestText(text);
  EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kDesktopRecordSeconds)) << newest("html") << "\n" << log();
  expectNoEntryOfTheCompositor();

  // The application still owns the clipboard: copy takes it over.
  const Outcome copied = run({"copy", "1"}, {}, variables);
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/html").out == html; }, kDesktopRecordSeconds))
      << pasteOnDesktop("text/html").out << "\n" << pasteOnDesktop("text/html").err;
  const Outcome plain = pasteOnDesktop("text/plain");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, text);
}

TEST_P(Desktops, RecordsWlCopy) {
  startRecorder();
  copyText("copied with wl-copy");
  expectNewestText("copied with wl-copy");
  expectNoEntryOfTheCompositor();
}

// An X11 client's copy reaches the recorder through Xwayland on mutter. KWin hands an X11 client's
// selection over to Wayland only while an X11 window is active, as a terminal would be.
TEST_P(Desktops, RecordsAnX11Copy) {
  if (!mutter()) {
    if (!hasGtk("3.0")) GTEST_SKIP() << "python3-gi with GTK 3 is not installed (scripts/deps.sh test installs it)";
    openX11Window("org.quillo.XTerminal");
  }
  startRecorder();
  copyWithXclip("copied with xclip");
  expectNewestText("copied with xclip");
  expectNoEntryOfTheCompositor();
}

// When the application quits, mutter's own keeper takes the selection over and offers its text
// alone: that is the entry already recorded, which keeps its HTML. (KWin keeps nothing: the
// clipboard empties, and the recorder puts the newest entry back.) A later copy is recorded after
// whatever the keeper did, so that by then any entry of the keeper's would be there too.
TEST_P(Desktops, KeepsTheHtmlWhenTheApplicationQuits) {
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  const std::string text = "kept words", html = "<i>kept</i> words";
  copyFromGtk4("org.quillo.QuittingEditor", text, html);
  EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kDesktopRecordSeconds)) << newest("html") << "\n" << log();

  stopProcess(peers.back());
  peers.back() = -1;
  // The text is back on the clipboard: mutter's keeper took it over, or on KWin, where the
  // clipboard emptied, the recorder put the newest entry back. The next copy comes after that,
  // or the entry put back would replace it.
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("").out == text; }, kDesktopRecordSeconds))
      << "nothing kept the text\n" << log();
  copyText("copied after the editor quit");
  expectNewestText("copied after the editor quit");
  EXPECT_EQ(rows(), 2) << value("SELECT group_concat(text, '|') FROM items") << "\n" << log();
  EXPECT_EQ(value("SELECT html FROM items WHERE text = '" + text + "'"), html) << log();
  expectNoEntryOfTheCompositor();
}

// A rich copy pastes whole, every form, after its application quits, whichever toolkit and route:
// mutter's keeper takes the clipboard over with the text alone, and the recorder puts the whole
// entry back over it, once; KWin keeps nothing, and the recorder puts the entry back.
TEST_P(Desktops, EveryFormPastesAfterTheApplicationQuits) {
  struct Application {
    std::string label;
    bool installed;
    std::function<void(const std::string& text, const std::string& html, const std::string& rtf)> copy;
  };
  const std::vector<Application> applications = {
      {x11() ? "GTK 4 on X11" : "GTK 4 on Wayland", hasGtk("4.0"),
       [&](const std::string& text, const std::string& html, const std::string& rtf) {
         copyFromGtk4("org.quillo.RichEditor", text, html, rtf);
       }},
      {"Qt 5 on X11", hasQt() && hasGtk("3.0"),
       [&](const std::string& text, const std::string& html, const std::string& rtf) { copyFromQt(text, html, rtf); }},
  };
  startRecorder();
  for (const Application& application : applications) {
    SCOPED_TRACE(application.label);
    if (!application.installed) {
      std::cout << application.label << " is not installed (scripts/deps.sh test installs it): not tried\n";
      continue;
    }
    const std::string text = application.label + " words", html = "<b>" + application.label + "</b> words",
                      rtf = "{\\rtf1 {\\b " + application.label + "} words}";
    const size_t restored = occurrences(log(), kReofferedLine);
    application.copy(text, html, rtf);
    EXPECT_TRUE(eventually([&] { return newest("rtf") == rtf; }, kDesktopRecordSeconds)) << newest("rtf") << "\n"
                                                                                          << log();
    const int entries = rows();
    stopProcess(peers.back());
    peers.back() = -1;
    EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/html").out == html; }, kDesktopRecordSeconds))
        << pasteOnDesktop("text/html").out << "\n" << log();
    EXPECT_EQ(pasteOnDesktop("text/rtf").out, rtf) << log();
    EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, text) << log();
    EXPECT_EQ(rows(), entries) << log();
    EXPECT_LE(occurrences(log(), kReofferedLine), restored + 1) << log();
    // The next application's copy is a new entry.
    copyText("between the applications");
    expectNewestText("between the applications");
  }
}

// Chromium's copy, text and HTML, pastes whole after it quits: on KWin it runs on Xwayland, whose
// selection KWin goes on offering to Wayland, unreadable, once it has quit.
TEST_P(Desktops, EveryFormOfAChromiumCopyPastesAfterItQuits) {
  if (!hasChromium()) GTEST_SKIP() << "chromium and xdotool are not installed (scripts/deps.sh test installs them)";
  startRecorder();
  copyFromChromium();
  const std::string text = "bold chromium words";
  expectNewestText(text);
  const std::string html = newest("html");
  EXPECT_NE(html.find("<b"), std::string::npos) << html << "\n" << log();
  // Named after its desktop entry, whatever its Name says.
  EXPECT_EQ(newest("bundleID"), "chromium") << newest("appName") << "\n" << log();
  const int entries = rows();
  quitApplication();
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/html").out == html; }, kDesktopRecordSeconds))
      << pasteOnDesktop("text/html").out << "\n" << log();
  EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, text) << log();
  EXPECT_EQ(rows(), entries) << log();
  expectNoEntryOfTheCompositor();
}

// A copy made as soon as the application quits stands, whatever the keepers did before it. On
// Wayland data-control cannot make the restore conditional: a copy the compositor takes within the
// kept server's one round trip is replaced, and the kept server takes the entry off again, with a
// line (tests/keeper_wayland_test.cpp); the copy is then made again.
TEST_P(Desktops, ACopyRightAfterTheApplicationQuitsStands) {
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  const std::string inTheGap = "a newer selection came just before the entry went back and was replaced by it";
  startRecorder();
  copyFromGtk4("org.quillo.QuickEditor", "quitting words", "<b>quitting</b> words", "{\\rtf1 quitting words}");
  EXPECT_TRUE(eventually([&] { return newest("rtf") == "{\\rtf1 quitting words}"; }, kDesktopRecordSeconds)) << log();
  stopProcess(peers.back());
  peers.back() = -1;
  copyText("newer words");
  EXPECT_TRUE(eventually([&] { return newest("text") == "newer words" || occurrences(log(), inTheGap) > 0; },
                         kDesktopRecordSeconds))
      << log();
  if (occurrences(log(), inTheGap) > 0) {
    EXPECT_FALSE(x11()) << log();
    copyText("newer words");
  }
  expectNewestText("newer words");
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == "newer words"; },
                         kDesktopRecordSeconds))
      << log();
  EXPECT_EQ(offered().find("text/html"), std::string::npos) << log();
  EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, "newer words") << log();
}

// What was left out for whose or what it is stays out when the application quits and mutter's
// keeper offers its text again as the desktop's own: an application that --ignore-app names, a
// password manager's secret, a copy made while paused.
TEST_P(Desktops, WhatWasLeftOutStaysOutWhenTheKeeperOffersItAgain) {
  // On mutter's Wayland session the same goes for a Wayland application (tests/accessibility_test.cpp).
  if (!mutter() || !x11()) GTEST_SKIP() << "the suite's X11 owner on mutter's X11 session";
  const std::string again =
      "left out a selection: the desktop took the clipboard over from one left out, whose application has quit";
  struct Case {
    std::string label;
    std::vector<std::string> recorder;
    std::vector<std::pair<std::string, std::string>> forms;
    bool pause = false;
  };
  const std::vector<Case> cases = {
      {"an application --ignore-app names", {"--ignore-app", "test_owner"}, {{"UTF8_STRING", "ignored words"}}},
      {"a password manager's secret", {}, {{"UTF8_STRING", "secret words"}, {"x-kde-passwordManagerHint", "secret"}}},
      {"copied while paused", {}, {{"UTF8_STRING", "paused words"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    startRecorder(c.recorder);
    const std::string text = c.forms.front().second;
    const auto recorder = [&](const std::string& command) {
      EXPECT_EQ(runProgram(QUILLO_RECORDER_BINARY, {command}, {}, environment()).status, 0) << command;
    };
    if (c.pause) recorder("pause");
    const size_t leftOut = occurrences(log(), "left out a selection: ");
    own("serve", c.forms);
    EXPECT_TRUE(eventually([&] { return occurrences(log(), "left out a selection: ") > leftOut; })) << log();
    // mutter's keeper has read the copy by the time a paste of ours, asked after it, is answered.
    EXPECT_TRUE(eventually([&] { return pasteOnDesktop("UTF8_STRING").out == text; })) << log();
    if (c.pause) recorder("resume");
    const size_t before = occurrences(log(), again);
    killOwner();
    EXPECT_TRUE(eventually([&] { return occurrences(log(), again) > before; }, kDesktopRecordSeconds)) << log();
    copyText("after " + c.label);
    expectNewestText("after " + c.label);
    EXPECT_EQ(value("SELECT count(*) FROM items WHERE text = '" + text + "'"), "0") << log();
    EXPECT_EQ(log().find(text), std::string::npos) << log();
    EXPECT_EQ(stopRecorder(), 0);
  }
}

// On KWin an X11 application's copy that never reached Wayland (no X11 window was active) is not
// the newest entry's: its application quitting leaves the Wayland application's clipboard alone.
TEST_P(Desktops, AnX11CopyThatStayedOnTheXSideChangesNothingWhenItsApplicationQuits) {
  if (!kwin()) GTEST_SKIP() << "only KWin carries an X11 copy to Wayland while an X11 window is active";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  // What an X11 client of Xwayland pastes.
  const auto pasteOnX = [&] {
    return runProgram(findProgram("timeout"),
                      {"-k", "5", "20", findProgram("xclip"), "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, {},
                      environment())
        .out;
  };
  // The X11 copy comes after the Wayland one, or before it (and then longer before than KWin takes
  // to carry a copy).
  for (const bool xFirst : {false, true}) {
    SCOPED_TRACE(xFirst ? "the X11 copy first" : "the Wayland copy first");
    startRecorder();
    const std::string live = xFirst ? "later live words" : "live words";
    pid_t xclip = -1;
    if (xFirst) {
      copyWithXclip("x side words");
      xclip = peers.back();
      EXPECT_TRUE(eventually([&] { return pasteOnX() == "x side words"; }, kDesktopRecordSeconds)) << log();
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    copyFromGtk4("org.quillo.LiveEditor", live, "<b>live</b> words");
    expectNewestText(live);
    if (!xFirst) {
      copyWithXclip("x side words");
      xclip = peers.back();
    }
    EXPECT_TRUE(eventually([&] { return pasteOnX() == "x side words"; }, kDesktopRecordSeconds)) << log();
    EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, live) << log();
    stopProcess(xclip);
    std::erase(peers, xclip);
    EXPECT_TRUE(eventually([&] { return pasteOnX() != "x side words"; }, kDesktopRecordSeconds)) << log();
    copyText("after the x side");
    expectNewestText("after the x side");
    EXPECT_EQ(occurrences(log(), "went away: the newest entry is back on it"), 0u) << log();
    EXPECT_EQ(stopRecorder(), 0);
  }
}

// An entry forgotten, or copied while the recorder is paused, never comes back whole when mutter's
// keeper offers its text again: the keeper's selection stays as it is.
TEST_P(Desktops, AForgottenOrPausedEntryIsNotPutBackOverTheKeeper) {
  if (!mutter()) GTEST_SKIP() << "KWin has no keeper of its own";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  const std::string html = "<b>gone</b> words";
  const auto recorder = [&](const std::vector<std::string>& args) {
    const Outcome run = runProgram(QUILLO_RECORDER_BINARY, args, {}, environment());
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
  };
  struct Case {
    std::string label;
    std::function<void()> first;                          // before the copy
    std::function<void(const std::string& text)> before;  // after the copy, before the quit
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"forgotten", [] {},
       [&](const std::string& text) {
         expectNewestText(text);
         recorder({"forget", "1"});
         EXPECT_TRUE(eventually([&] { return newest("text") != text; })) << log();
       },
       [] {}},
      // mutter's keeper reads the copy when it is made, and keeps nothing of an application that
      // quits before it has: a paste of ours, asked after it, is answered after it.
      {"paused", [&] { recorder({"pause"}); },
       [&](const std::string& text) {
         EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == text; })) << log();
       },
       [&] { recorder({"resume"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = c.label + " words";
    const size_t paused = occurrences(log(), "left out a selection: the recorder is paused");
    c.first();
    copyFromGtk4("org.quillo.GoneEditor", text, html);
    c.before(text);
    stopProcess(peers.back());
    peers.back() = -1;
    // The keeper's selection is read (or left out for the pause) before the clipboard is looked at.
    const bool keeperCame = eventually([&] {
      return c.label == "paused" ? occurrences(log(), "left out a selection: the recorder is paused") >= paused + 2
                                 : newest("text") == text && newest("html IS NULL") == "1";
    }, kDesktopRecordSeconds);
    if (c.label == "paused" && !keeperCame) {
      // mutter's keeper had not read the copy yet when its application quit (seen on a loaded
      // machine, on X11): it keeps nothing, and the recorder puts nothing back either.
      EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, "") << log();
    } else {
      EXPECT_TRUE(keeperCame) << value("SELECT group_concat(text, '|') FROM items") << "\n" << log();
      EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, text) << log();
    }
    EXPECT_EQ(offered().find("text/html"), std::string::npos) << log();
    EXPECT_EQ(occurrences(log(), kReofferedLine), 0u) << log();
    c.after();
  }
}

// A copy of the newest entry's text alone, made in another application while the first still runs
// (a user who wants the words without their styling copies them again from a plain editor), is the
// user's: nobody went away, and the styled entry is not put back over it.
TEST_P(Desktops, APlainCopyOfTheSameTextWhileTheApplicationRunsStaysPlain) {
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  const std::string text = "plain again words", html = "<b>plain again</b> words";
  copyFromGtk4("org.quillo.RunningEditor", text, html);
  EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kDesktopRecordSeconds)) << newest("html") << "\n" << log();
  std::this_thread::sleep_for(kCopyPace);
  copyText(text);
  expectThePlainCopyStands();
  EXPECT_EQ(pasteOnDesktop("text/plain;charset=utf-8").out, text) << log();
  EXPECT_EQ(rows(), 1) << log();
}

// A history locked by another program (quillo-cli add, a backup) while the application quits holds
// mutter's keeper's selection in memory: once the history is writable again the whole entry still
// goes back over the keeper's selection, as it does when nothing holds it up, whether the copy was
// written before the lock or waited behind it too.
TEST_P(Desktops, TheWholeEntryGoesBackOverTheKeeperAfterALockedHistory) {
  if (!mutter()) GTEST_SKIP() << "KWin has no keeper of its own";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  for (const bool lockedFirst : {false, true}) {
    SCOPED_TRACE(lockedFirst ? "locked before the copy" : "locked after the copy");
    const std::string text = std::string(lockedFirst ? "waited" : "written") + " locked words";
    const std::string html = "<b>" + text + "</b>";
    const size_t waits = occurrences(log(), kWaits), restored = occurrences(log(), kReofferedLine);
    std::optional<HistoryLock> lock;
    if (lockedFirst) lock.emplace(dbPath);
    copyFromGtk4("org.quillo.LockedEditor", text, html);
    if (lockedFirst) {
      expectLogged(kWaits, waits + 1);
    } else {
      EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kDesktopRecordSeconds)) << log();
      lock.emplace(dbPath);
    }
    const size_t back = occurrences(log(), kBack);
    stopProcess(peers.back());
    peers.back() = -1;
    // mutter's keeper takes the clipboard over with the text alone, and its selection waits; on
    // X11 the recorder's own keeper may take the emptied clipboard first, with every form.
    EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == text; },
                           kDesktopRecordSeconds))
        << log();
    // (Behind a lock that held the copy already, the keeper's selection waits without a line.)
    if (!lockedFirst) {
      EXPECT_TRUE(eventually([&] { return occurrences(log(), kWaits) > waits || occurrences(log(), kBack) > back; },
                             kDesktopRecordSeconds))
          << log();
    }
    std::this_thread::sleep_for(kCopyPace);
    const bool ours = occurrences(log(), kBack) > back;
    lock.reset();
    EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kDesktopRecordSeconds)) << log();
    EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/html").out == html; }, kDesktopRecordSeconds))
        << offered() << "\n" << log();
    if (ours) {
      EXPECT_LE(occurrences(log(), kReofferedLine), restored + 1) << log();
    } else {
      EXPECT_EQ(occurrences(log(), kReofferedLine), restored + 1) << log();
    }
    EXPECT_EQ(rows(), lockedFirst ? 2 : 1) << log();
  }
}

// On KWin a Wayland application copies after an X11 client's copy reached Wayland: the X11 client
// quitting later is no owner of the newest entry going away, and the Wayland application keeps
// its clipboard.
TEST_P(Desktops, AnEarlierX11ClientQuittingLeavesAWaylandCopyAlone) {
  if (!kwin()) GTEST_SKIP() << "only KWin carries an X11 copy to Wayland while an X11 window is active";
  if (!hasGtk("4.0") || !hasGtk("3.0")) GTEST_SKIP() << "python3-gi with GTK 3 and 4 is not installed";
  startRecorder();
  openX11Window("org.quillo.XTerminal");
  copyWithXclip("earlier x words");
  expectNewestText("earlier x words");
  const pid_t xclip = peers.back();
  copyFromGtk4("org.quillo.WaylandEditor", "wayland words", "<b>wayland</b> words");
  EXPECT_TRUE(eventually([&] { return newest("html") == "<b>wayland</b> words"; }, kDesktopRecordSeconds)) << log();
  std::this_thread::sleep_for(kCopyPace);
  stopProcess(xclip);
  std::erase(peers, xclip);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(occurrences(log(), "went away: the newest entry is back on it"), 0u) << log();
  EXPECT_TRUE(keptServers().empty()) << log();
  EXPECT_EQ(pasteOnDesktop("text/html").out, "<b>wayland</b> words") << log();
}

// The application quits and, before the recorder (busy, stopped here) has taken in mutter's
// keeper's selection, the user copies the same words plainly: that copy came after the keeper's
// and stands; the recorder reads it alone, and puts nothing back over it.
TEST_P(Desktops, APlainCopyMadeAfterTheKeeperStandsWhenTheRecorderIsBehind) {
  if (!mutter()) GTEST_SKIP() << "KWin has no keeper of its own";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  const std::string text = "behind words", html = "<b>behind</b> words";
  copyFromGtk4("org.quillo.BehindEditor", text, html);
  EXPECT_TRUE(eventually([&] { return newest("html") == html; }, kDesktopRecordSeconds)) << log();
  kill(recorder, SIGSTOP);
  stopProcess(peers.back());
  peers.back() = -1;
  // mutter's keeper has the text, then the user copies it again.
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == text; },
                         kDesktopRecordSeconds))
      << log();
  copyText(text);
  std::this_thread::sleep_for(kCopyPace);
  const pid_t plain = peers.back();
  kill(recorder, SIGCONT);
  expectThePlainCopyStands();
  // xclip and wl-copy end when another client takes the clipboard from them.
  EXPECT_TRUE(running(plain)) << log();
}

// On an X display that mutter manages, an application --ignore-app names copies and quits: its
// copy is left out, and mutter's keeper taking its text over as it quits is that same copy, which
// the recorder sees handed over from it. Nothing of it reaches the history.
TEST_P(Desktops, AnIgnoredApplicationsCopyTakenOverByMuttersKeeperIsLeftOut) {
  if (GetParam() != Backend::mutterX11) GTEST_SKIP() << "on Wayland mutter's bridge names no application";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  // A GTK application run by python3 without a desktop entry goes by its process name.
  startRecorder({"--ignore-app", "python3"});
  copyText("before the secret");
  expectNewestText("before the secret");
  copyFromGtk4("org.quillo.SecretEditor", "secret words", "<b>secret</b> words");
  expectLogged("left out a selection: its application is one that --ignore-app names");
  stopProcess(peers.back());
  peers.back() = -1;
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == "secret words"; },
                         kDesktopRecordSeconds))
      << "mutter's keeper did not take the copy over\n" << log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE text = 'secret words'"), "0")
      << value("SELECT group_concat(text || ' (' || appName || ')', '|') FROM items") << "\n" << log();
}

// On GNOME's Wayland session an X11 copy of an application that --ignore-app names is left out;
// the user then copies in a Wayland application, whose copy mutter's bridge carries to the X side
// as the desktop's own. xclip ends as it loses the clipboard: that is no keeper offering the
// ignored copy again, and the Wayland application's copy is recorded.
TEST_P(Desktops, AWaylandCopyAfterAnIgnoredX11CopyIsRecorded) {
  if (GetParam() != Backend::mutter) GTEST_SKIP() << "mutter's bridge carries every Wayland copy on its Wayland session";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder({"--ignore-app", "xclip"});
  copyWithXclip("ignored x words");
  expectLogged("left out a selection: its application is one that --ignore-app names");
  copyFromGtk4("org.quillo.WantedEditor", "wanted words", "<b>wanted</b> words");
  expectNewestText("wanted words");
  EXPECT_EQ(log().find("the desktop took the clipboard over from one left out"), std::string::npos) << log();
}

// On GNOME's X11 session an application that --ignore-app names (xclip) copies, and is left out;
// another application then copies and quits before the recorder (busy, stopped here) has read its
// copy, and mutter's keeper takes that copy's text over. The keeper offers the second
// application's words, not the ignored ones: they are recorded.
TEST_P(Desktops, TheKeepersCopyOfALaterApplicationAfterAnIgnoredCopyIsRecorded) {
  if (GetParam() != Backend::mutterX11) GTEST_SKIP() << "the X11 owners on mutter's X11 session";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder({"--ignore-app", "xclip"});
  copyWithXclip("ignored x words");
  const pid_t xclip = peers.back();
  expectLogged("left out a selection: its application is one that --ignore-app names");
  kill(recorder, SIGSTOP);
  copyFromGtk4("org.quillo.WantedEditor", "wanted words", "<b>wanted</b> words");
  // xclip ends as it loses the clipboard.
  EXPECT_TRUE(eventually([&] { return !running(xclip); })) << log();
  stopProcess(peers.back());
  peers.back() = -1;
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == "wanted words"; },
                         kDesktopRecordSeconds))
      << "mutter's keeper did not take the copy over\n" << log();
  kill(recorder, SIGCONT);
  expectNewestText("wanted words");
  EXPECT_EQ(log().find("the desktop took the clipboard over from one left out"), std::string::npos) << log();
}

// A Wayland application copies while the recorder is paused; the user resumes, and the application
// quits: mutter's keeper offering the paused copy's text again stays out of the history too.
TEST_P(Desktops, APausedWaylandCopyStaysOutWhenTheKeeperOffersItAfterTheResume) {
  if (!mutter()) GTEST_SKIP() << "KWin has no keeper of its own";
  if (!hasGtk("4.0")) GTEST_SKIP() << "python3-gi with GTK 4 is not installed (scripts/deps.sh test installs it)";
  startRecorder();
  const auto recorder = [&](const std::string& command) {
    EXPECT_EQ(runProgram(QUILLO_RECORDER_BINARY, {command}, {}, environment()).status, 0) << command;
  };
  recorder("pause");
  copyFromGtk4("org.quillo.PausedEditor", "paused words", "<b>paused</b> words");
  expectLogged("left out a selection: the recorder is paused");
  // mutter's keeper has read the copy by the time a paste of ours, asked after it, is answered.
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == "paused words"; })) << log();
  recorder("resume");
  stopProcess(peers.back());
  peers.back() = -1;
  EXPECT_TRUE(eventually([&] { return pasteOnDesktop("text/plain;charset=utf-8").out == "paused words"; },
                         kDesktopRecordSeconds))
      << "mutter's keeper did not take the copy over\n" << log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  copyText("after the pause");
  expectNewestText("after the pause");
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE text = 'paused words'"), "0") << log();
}

INSTANTIATE_TEST_SUITE_P(Sessions, Desktops, ::testing::Values(Backend::mutter, Backend::kwinXwayland, Backend::mutterX11),
                         [](const auto& info) {
                           return info.param == Backend::mutter      ? "Mutter"
                                  : info.param == Backend::mutterX11 ? "MutterX11"
                                                                     : "KWinXwayland";
                         });

}  // namespace
