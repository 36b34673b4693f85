// Which application the recorder names for a copy: the owner's where the display says who owns
// the selection, else the application of the active window, as the desktop tells it (wlroots'
// foreign toplevels on Wayland, _NET_ACTIVE_WINDOW on X11), else the placeholder.
#include "tests/recorder_fixture.h"

namespace {

// The connections the compositor holds on its Wayland socket at `path`: the ends it accepted,
// which /proc/net/unix lists, connected, under the socket's path.
size_t connectionsTo(const std::string& path) {
  std::istringstream table(readFile("/proc/net/unix"));
  std::string line;
  std::getline(table, line);  // the header
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, socketPath;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode >> socketPath;
    if (state == "03" && socketPath == path) ++count;
  }
  return count;
}

const std::string kPython = "/usr/bin/python3";

class AttributionTest : public RecorderTest {
 protected:
  bool hasGtk3() {
    return runProgram(kPython, {"-c", "import gi; gi.require_version('Gtk', '3.0')"}, {}, environment()).status == 0;
  }

  void writeEntry(const std::string& id, const std::string& name, const std::string& more = "") {
    std::filesystem::create_directories(dataHome + "/applications");
    std::ofstream(dataHome + "/applications/" + id + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << id << "\n" << more;
  }

  // Starts tests/x11_app.py under `python` (python3, or a link to it of another name): a GTK
  // application whose windows' class is `windowClass`, that copies `text`. Returns its window's id
  // once it owns the clipboard; it is the last of `peers`.
  std::string startApp(const std::string& python, const std::string& windowClass, const std::string& text) {
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) return "";
    peers.push_back(startProgram(python, {std::string(QUILLO_SOURCE_DIR) + "/tests/x11_app.py", windowClass, text},
                                 environment({"GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"}),
                                 lines[1]));
    close(lines[1]);
    std::string id;
    for (char c = 0; read(lines[0], &c, 1) == 1 && c != '\n';) id += c;
    close(lines[0]);
    return id;
  }

  // Copies `text` with the usual tool and expects it recorded as coming from `app` ("name|id").
  void expectCopiedFrom(const std::string& text, const std::string& app) {
    copyText(text);
    EXPECT_TRUE(eventually([&] { return newest("text") == text; })) << text << "\n" << log();
    EXPECT_EQ(newest("appName || '|' || bundleID"), app) << text;
  }
};

class WaylandAttribution : public AttributionTest {};
class X11Attribution : public AttributionTest {};

// A GTK window's app_id is its program name; the desktop entry of that id names it. sway tells
// the active window through wlroots' foreign toplevels, KWin through Plasma's window management.
TEST_P(WaylandAttribution, NamesTheActiveWindowsApplication) {
  const std::string python = "/usr/bin/python3";
  if (runProgram(python, {"-c", "import gi; gi.require_version('Gtk', '3.0')"}, {}, environment()).status != 0)
    GTEST_SKIP() << "python3-gi with GTK 3 is not installed (scripts/deps.sh test installs it)";
  writeEntry("org.quillo.TestEditor", "Test Editor");
  startRecorder();
  const std::string protocol =
      GetParam() == Backend::kwin ? "org_kde_plasma_window_management" : "zwlr_foreign_toplevel_manager_v1";
  EXPECT_NE(log().find("each entry's application is the active window's, from " + protocol), std::string::npos)
      << log();
  expectCopiedFrom("before any window", "Clipboard|cli.quillo.recorder");

  std::vector<std::string> variables = environment();
  variables.insert(variables.end(), {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"});
  for (const auto& file : std::filesystem::directory_iterator(display.runtimeDir))
    if (file.path().filename().string().starts_with("sway-ipc.")) variables.push_back("SWAYSOCK=" + file.path().string());
  const std::string window = std::string(QUILLO_SOURCE_DIR) + "/tests/gtk_window.py";
  std::vector<size_t> windows;  // their places in peers
  startOwner({window, "org.quillo.TestEditor"}, python, variables);
  windows.push_back(peers.size() - 1);
  expectCopiedFrom("copied in the editor", "Test Editor|org.quillo.TestEditor");
  const Outcome found = tool({"search", "test editor"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("copied in the editor"), std::string::npos) << found.out;

  startOwner({window, "org.quillo.Unlisted"}, python, variables);
  windows.push_back(peers.size() - 1);
  expectCopiedFrom("copied in an application without an entry", "org.quillo.Unlisted|org.quillo.Unlisted");

  // With every window closed, none is active. The compositor tells the recorder of a closed window
  // before it takes a later copy once it has let go of the window's connection. Only the windows
  // end: the clipboard's owner stays, so that no kept server joins the clients meanwhile.
  const std::string socket = display.runtimeDir + "/" + displayVariable(display, "WAYLAND_DISPLAY");
  const size_t clients = connectionsTo(socket);
  ASSERT_GE(clients, windows.size());
  for (const size_t window : windows) {
    stopProcess(peers[window]);
    peers[window] = -1;
  }
  EXPECT_TRUE(eventually([&] { return connectionsTo(socket) <= clients - windows.size(); })) << connectionsTo(socket);
  expectCopiedFrom("after the windows closed", "Clipboard|cli.quillo.recorder");
}

// xclip, run in a terminal, owns the clipboard for the terminal's user: the window manager's
// active window names the application; an application that owns it itself is named.
TEST_P(X11Attribution, NamesTheActiveWindowsApplicationForClipboardTools) {
  std::filesystem::create_directories(dataHome + "/applications");
  writeEntry("term", "Terminal");
  startRecorder();
  expectCopiedFrom("no window is active", "xclip|xclip");

  // The window manager's part is played by test_owner, launched from the terminal's desktop entry.
  std::vector<std::string> variables = environment();
  variables.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + dataHome + "/applications/term.desktop");
  startOwner({"-c", "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec \"$0\" active-window", QUILLO_TEST_OWNER}, "/bin/sh",
             variables);
  const size_t window = peers.size() - 1;
  expectCopiedFrom("typed in the terminal", "Terminal|term");
  own("serve", {{"UTF8_STRING", "from an application itself"}});
  EXPECT_TRUE(eventually([&] { return newest("text") == "from an application itself"; })) << log();
  EXPECT_EQ(newest("appName || '|' || bundleID"), "test_owner|test_owner");
  const Outcome found = tool({"search", "terminal"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("typed in the terminal"), std::string::npos) << found.out;

  // The root window still names the window once it is gone.
  stopProcess(peers[window]);
  peers[window] = -1;
  expectCopiedFrom("after the window closed", "xclip|xclip");
}

// An application run by python3 (as by any interpreter or runtime) is named after the desktop entry
// whose StartupWMClass is its windows' class, both where it owns its copy (GTK owns it with an
// unmapped helper window of no class) and where xclip copies in its active window; one whose class
// names no entry is still named after its process, as one without a window.
TEST_P(X11Attribution, NamesAnInterpretersApplicationAfterItsWindowsClass) {
  if (!hasGtk3()) GTEST_SKIP() << "python3-gi with GTK 3 is not installed (scripts/deps.sh test installs it)";
  writeEntry("org.quillo.Notes", "Quillo Notes", "StartupWMClass=quillo-notes-window\n");
  startRecorder();
  const std::pair<std::string, std::string> cases[] = {
      {"Quillo-Notes-Window", "Quillo Notes|org.quillo.Notes"},
      {"Unlisted-Window", "python3|python3"},
  };
  for (const auto& [windowClass, app] : cases) {
    SCOPED_TRACE(windowClass);
    const std::string text = "copied in " + windowClass;
    const std::string id = startApp(kPython, windowClass, text);
    ASSERT_FALSE(id.empty());
    const pid_t window = peers.back();
    expectRecorded(text);
    EXPECT_EQ(newest("appName || '|' || bundleID"), app);

    startOwner({"active-window", id});
    const pid_t manager = peers.back();
    expectCopiedFrom("typed beside " + windowClass, app);
    for (const pid_t peer : {manager, window}) {
      stopProcess(peer);
      std::erase(peers, peer);
    }
  }
}

// An application that owns its copy goes by its windows' class, which --ignore-app may name; the
// compositor's X bridge, which owns the clipboard for a Wayland application, does not go by the
// class of windows of its own: nothing tells that application.
TEST_P(X11Attribution, AnOwnersWindowsClassIsOneOfItsNamesUnlessItIsTheBridge) {
  if (!hasGtk3()) GTEST_SKIP() << "python3-gi with GTK 3 is not installed (scripts/deps.sh test installs it)";
  const std::string bridge = root + "/gnome-shell";
  std::filesystem::create_symlink(kPython, bridge);
  startRecorder({"--ignore-app", "shell-window"});
  ASSERT_FALSE(startApp(kPython, "Shell-Window", "hidden: copied in an ignored application").empty());
  expectLogged("left out a selection: its application is one that --ignore-app names (of the clipboard)");
  const std::string text = "copied for a Wayland application";
  ASSERT_FALSE(startApp(bridge, "Shell-Window", text).empty());
  expectRecorded(text);
  EXPECT_EQ(newest("appName || '|' || bundleID"), "Clipboard|cli.quillo.recorder");
  expectLogged("a selection's application cannot be told, and --ignore-app leaves out no such selection");
  EXPECT_EQ(rows(), 1);
}

INSTANTIATE_TEST_SUITE_P(Displays, WaylandAttribution, ::testing::Values(Backend::wayland, Backend::kwin),
                         [](const auto& info) { return info.param == Backend::kwin ? "KWin" : "Sway"; });
INSTANTIATE_TEST_SUITE_P(Displays, X11Attribution, ::testing::Values(Backend::x11), [](const auto&) { return "X11"; });

}  // namespace
