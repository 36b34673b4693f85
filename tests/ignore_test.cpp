// --ignore-app on both display systems: a selection of an application that it names, by any name
// that application goes by, is neither read nor recorded nor put back, with one line that names
// neither the application nor the text; any other selection is recorded as before.
#include <poll.h>

#include "tests/keeper_fixture.h"

namespace {

const std::string kIgnored = "left out a selection: its application is one that --ignore-app names (of the clipboard)";
const std::string kPython = "/usr/bin/python3";

// Which application copies: the vault, whose entry is org.quillo.Vault ("Quillo Vault"); or, on X11,
// xclip run in the terminal, whose entry is org.quillo.Term ("Quillo Term").
enum class From { vault, terminal };

class IgnoreTest : public KeeperTest {
 protected:
  void SetUp() override {
    KeeperTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!x11() && runProgram(kPython, {"-c", "import gi; gi.require_version('Gtk', '3.0')"}, {}, environment()).status)
      GTEST_SKIP() << "python3-gi with GTK 3 is not installed (scripts/deps.sh test installs it)";
    // On Wayland the vault is known by its window's app_id alone, which its entry names as its window class.
    writeEntry("org.quillo.Vault", "Quillo Vault", "StartupWMClass=quillo-vault-window\n");
    writeEntry("org.quillo.Term", "Quillo Term");
  }

  void writeEntry(const std::string& id, const std::string& name, const std::string& more = "") {
    std::filesystem::create_directories(dataHome + "/applications");
    std::ofstream(dataHome + "/applications/" + id + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << id << "\n" << more;
  }

  // The variables of a program launched from the desktop entry `id`, as GLib's launchers set them.
  std::vector<std::string> launchedFrom(const std::string& id) {
    std::vector<std::string> variables = environment();
    variables.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + dataHome + "/applications/" + id + ".desktop");
    return variables;
  }

  // Opens the window that the display says is active for the rest of the test: on X11 the
  // terminal's (test_owner's window, WM_CLASS "term", "Test-Term"), on Wayland the vault's (a GTK
  // window with the app_id quillo-vault-window).
  void openWindow() {
    if (x11()) {
      startOwner({"-c", "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec \"$0\" active-window", QUILLO_TEST_OWNER}, "/bin/sh",
                 launchedFrom("org.quillo.Term"));
    } else {
      std::vector<std::string> variables = environment();
      variables.insert(variables.end(), {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"});
      for (const auto& file : std::filesystem::directory_iterator(display.runtimeDir))
        if (file.path().filename().string().starts_with("sway-ipc."))
          variables.push_back("SWAYSOCK=" + file.path().string());
      startOwner({std::string(QUILLO_SOURCE_DIR) + "/tests/gtk_window.py", "quillo-vault-window"}, kPython, variables);
    }
    window = peers.back();
  }

  // Puts `text` on the clipboard as the application `from`: on X11 the vault is test_owner in
  // `mode`, launched from the vault's entry; on Wayland wl-copy (or test_owner) in the vault's
  // window. The owner is the last of `peers`.
  void copyFrom(From from, const std::string& text, const std::string& mode = "serve") {
    if (from == From::terminal || !x11()) {
      if (mode == "serve") return copyText(text);
      return own(mode);
    }
    std::vector<std::string> args = {"-c", "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec \"$0\" \"$@\"", QUILLO_TEST_OWNER,
                                     mode};
    if (mode == "serve") args.insert(args.end(), {"UTF8_STRING", writeTemp(text)});
    startOwner(args, "/bin/sh", launchedFrom("org.quillo.Vault"));
  }

  // Stops the recorder, then every owner but the window, and the kept servers: the next recorder
  // starts on an empty clipboard.
  void endRound() {
    EXPECT_EQ(stopRecorder(), 0) << log();
    for (pid_t peer : std::vector<pid_t>(peers)) {
      if (peer == window) continue;
      stopProcess(peer);
      std::erase(peers, peer);
    }
    for (pid_t server : keptServers()) stopProcess(server);
  }

  // No text left out (each begins "hidden") is in the log or the history, and no name of either
  // application is in the log.
  void expectNoTrace() {
    EXPECT_EQ(log().find("hidden"), std::string::npos) << log();
    EXPECT_EQ(value("SELECT count(*) FROM items WHERE instr(text, 'hidden')"), "0");
    for (const std::string name : {"Quillo Vault", "org.quillo.Vault", "quillo-vault-window", "Quillo Term",
                                   "org.quillo.Term", "Test-Term", "test_owner"})
      EXPECT_EQ(log().find(name), std::string::npos) << name << "\n" << log();
  }

  pid_t window = -1;
};

// One run of the recorder: the --ignore-app values it is given, who copies, and whether that
// copy is left out (else recorded as `app`, "name|id").
struct Named {
  std::string label;
  std::vector<std::string> names;
  From from;
  bool ignored;
  std::string app = "";
};

TEST_P(IgnoreTest, LeavesOutAnApplicationByEachOfItsNames) {
  const std::string vault = "Quillo Vault|org.quillo.Vault";
  std::vector<Named> cases = {
      {"its desktop entry's id", {"org.quillo.Vault"}, From::vault, true},
      {"its desktop file's name", {"org.quillo.Vault.desktop"}, From::vault, true},
      {"its Name", {"Quillo Vault"}, From::vault, true},
      {"its Name in another case", {"qUILLO vAULT"}, From::vault, true},
      {"the second of two", {"Quillo Notes", "ORG.QUILLO.VAULT"}, From::vault, true},
      {"a part of its Name", {"Quillo"}, From::vault, false, vault},
      {"neither of two", {"Vault", "org.quillo"}, From::vault, false, vault},
  };
  if (x11()) {
    cases.insert(cases.end(), {
        {"its process name", {"TEST_OWNER"}, From::vault, true},
        {"its window's WM_CLASS instance", {"term"}, From::terminal, true},
        {"its window's WM_CLASS class", {"test-term"}, From::terminal, true},
        {"the clipboard tool that copied for it", {"xclip"}, From::terminal, true},
        {"the desktop entry id of the window xclip copied in", {"org.quillo.Term"}, From::terminal, true},
        {"another application's name", {"Quillo Vault"}, From::terminal, false, "Quillo Term|org.quillo.Term"},
    });
  } else {
    cases.insert(cases.end(), {
        {"its window's app_id", {"quillo-vault-window"}, From::vault, true},
        {"its app_id in another case", {"Quillo-Vault-Window"}, From::vault, true},
        // Data-control does not say which client copies: the window's names are all there is.
        {"the clipboard tool, which Wayland does not tell", {"wl-copy"}, From::vault, false, vault},
    });
  }
  openWindow();
  size_t ignored = 0, handedOver = 0;
  int recorded = 0;
  for (const Named& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args;
    for (const std::string& name : c.names) args.insert(args.end(), {"--ignore-app", name});
    startRecorder(args);
    const size_t before = occurrences(log(), kIgnored);
    const std::string text = (c.ignored ? "hidden: " : "shown: ") + c.label;
    copyFrom(c.from, text);
    if (c.ignored) {
      expectLogged(kIgnored, before + 1);
      ++ignored;
    } else {
      expectRecorded(text);
      EXPECT_EQ(newest("appName || '|' || bundleID"), c.app);
      ++recorded;
      // copy's server hands its clipboard over to the recorder and ends; the entry comes back.
      if (x11() && c.from == From::vault) expectLogged(kBack, ++handedOver);
    }
    endRound();
  }
  EXPECT_EQ(rows(), recorded);
  EXPECT_EQ(occurrences(log(), kIgnored), ignored) << log();
  EXPECT_EQ(occurrences(log(), "left out a selection"), ignored) << log();
  expectNoTrace();
}

// The application is known before the text is asked for: an owner that never sends its text is
// left out at once as ignored, not after the text's deadline as one whose text did not arrive.
TEST_P(IgnoreTest, NothingOfAnIgnoredSelectionIsRead) {
  openWindow();
  startRecorder({"--ignore-app", "Quillo Vault"});
  copyFrom(From::vault, "", "drip");
  expectLogged(kIgnored);
  EXPECT_EQ(log().find("its text did not arrive"), std::string::npos) << log();
  // Without the option the same owner's text is read, and never comes.
  endRound();
  startRecorder();
  copyFrom(From::vault, "", "drip");
  expectLogged("left out a selection: its text did not arrive");
  EXPECT_EQ(occurrences(log(), kIgnored), 1u) << log();
  EXPECT_EQ(rows(), 0);
}

// The primary selection of an ignored application is left out as its clipboard is.
TEST_P(IgnoreTest, LeavesOutAPrimarySelectionToo) {
  openWindow();
  startRecorder({"--primary", "--ignore-app", x11() ? "Quillo Term" : "Quillo Vault"});
  copyText("hidden: selected in the window", true);
  expectLogged("left out a selection: its application is one that --ignore-app names (of the primary selection)");
  copyText("hidden: copied in the window");
  expectLogged(kIgnored);
  EXPECT_EQ(rows(), 0);
  expectNoTrace();
}

// The keeper puts back only the newest entry: an ignored selection whose owner quits leaves the
// clipboard empty, and the entry before it stays in the history alone, not on the clipboard.
TEST_P(IgnoreTest, AnIgnoredSelectionIsNeverPutBack) {
  startRecorder({"--ignore-app", "org.quillo.Vault"});
  const std::string before = "recorded before the vault's copy";
  copyText(before);
  expectRecorded(before);
  if (!x11()) openWindow();
  const std::string secret = "hidden: the vault's copy";
  copyFrom(From::vault, secret);
  EXPECT_TRUE(eventually([&] { return onClipboard(secret); })) << log();
  expectLogged(kIgnored);
  // Refused the hand-over (X11's), the owner goes on serving its own selection.
  EXPECT_EQ(paste(textType()).out, secret);
  killOwner();
  expectNothingBack(0);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(newest("text"), before);
  expectNoTrace();
}

// A selection whose application nothing tells (on X11 one that the compositor's X bridge owns
// with no window active, on Wayland one made with no window active) is recorded, as the first
// such one says once; an application that is told is left out all the same.
TEST_P(IgnoreTest, SaysOnceThatItCannotTellAnApplication) {
  const std::string untold = "a selection's application cannot be told, and --ignore-app leaves out no such selection";
  const std::string bridge = root + "/Xwayland";
  std::filesystem::create_symlink(QUILLO_TEST_OWNER, bridge);
  startRecorder({"--ignore-app", "Quillo Vault"});
  for (const std::string text : {"shown: the first untold", "shown: the second untold"}) {
    if (x11()) {
      startOwner({"serve", "UTF8_STRING", writeTemp(text)}, bridge);
    } else {
      copyText(text);
    }
    expectRecorded(text);
    EXPECT_EQ(newest("appName || '|' || bundleID"), "Clipboard|cli.quillo.recorder");
  }
  EXPECT_EQ(occurrences(log(), untold), 1u) << log();
  if (!x11()) openWindow();
  copyFrom(From::vault, "hidden: told after the untold");
  expectLogged(kIgnored);
  EXPECT_EQ(occurrences(log(), untold), 1u) << log();
  EXPECT_EQ(rows(), 2);
  expectNoTrace();
}

class IgnoreWithoutWindows : public HistoryTest {};

// Without a window list no application can be told apart: the recorder says so at start.
TEST_F(IgnoreWithoutWindows, SaysAtStartThatItLeavesOutNothing) {
  // A Wayland display whose compositor offers data-control and no window list.
  const std::string runtime = root + "/display";
  std::string name;
  const pid_t compositor = startFinishingCompositor(runtime, name);
  ASSERT_GT(compositor, 0);
  ASSERT_FALSE(name.empty());
  int lines[2];
  ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
  const std::vector<std::string> variables = {"WAYLAND_DISPLAY=" + name, "XDG_RUNTIME_DIR=" + runtime, "HOME=" + root,
                                              "XDG_DATA_HOME=" + dataHome, pathVariable()};
  const pid_t recorder = startProgram(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", QUILLO_RECORDER_BINARY, "--ignore-app", "Quillo Vault"}, variables,
      lines[1]);
  close(lines[1]);
  std::string output;
  const auto deadline = Clock::now() + std::chrono::seconds(kRecordSeconds);
  while (output.find("--ignore-app") == std::string::npos && Clock::now() < deadline) {
    pollfd wait = {lines[0], POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char bytes[512];
    const ssize_t n = read(lines[0], bytes, sizeof bytes);
    if (n <= 0) break;
    output.append(bytes, static_cast<size_t>(n));
  }
  close(lines[0]);
  stopProcess(recorder);
  stopProcess(compositor);
  EXPECT_NE(output.find("the display does not say which window is active, so each entry's application is"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("quillo-recorder: --ignore-app leaves out nothing here: the display does not say which window "
                        "is active\n"),
            std::string::npos)
      << output;
}

INSTANTIATE_TEST_SUITE_P(Displays, IgnoreTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

}  // namespace
