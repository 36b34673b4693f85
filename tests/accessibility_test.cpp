// Naming a Wayland application's copy on GNOME, whose mutter tells no client which window is
// active: through the window activations GTK applications tell the accessibility bus.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quillo_recorder/recorder.h"
#include "tests/recorder_fixture.h"

namespace {

constexpr int kDesktopRecordSeconds = QUILLO_SANITIZED ? 30 : 15;
const std::string kPython = "/usr/bin/python3";
const std::string kLauncher = "/usr/libexec/at-spi-bus-launcher";

// A GTK application that copies text once its window is active, in one GTK version.
struct Editor {
  std::string gtk;     // the GTK version, as gi.require_version takes it
  std::string script;  // in tests/: its arguments are the app_id, the text and one of its own
};
const Editor kGtk3 = {"3.0", "gtk3_copy.py"};
const Editor kGtk4 = {"4.0", "gtk4_copy.py"};

class AccessibilityBus : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(kLauncher))
      GTEST_SKIP() << kLauncher << " is not installed (scripts/deps.sh test installs at-spi2-core)";
    for (const std::string version : {"3.0", "4.0"})
      if (runProgram(kPython, {"-c", "import gi; gi.require_version('Gtk', '" + version + "')"}, {}, environment())
              .status != 0)
        GTEST_SKIP() << "python3-gi with GTK " << version << " is not installed (scripts/deps.sh test installs it)";
  }

  void TearDown() override {
    // The bus goes before the session.
    stopAccessibilityBus();
    RecorderTest::TearDown();
  }

  // Stops the launcher, the bus's daemon and the registry it started.
  void stopAccessibilityBus() {
    const std::vector<pid_t> tree = processTree(launcher);
    for (auto pid = tree.rbegin(); pid != tree.rend(); ++pid) stopProcess(*pid);
    launcher = -1;
  }

  // Starts the accessibility bus's launcher in the session, as a GNOME session does, and returns
  // once the session bus gives the bus's address.
  void startAccessibilityBus() {
    const std::string runtime = root + "/a11y";
    mkdir(runtime.c_str(), 0700);
    launcher = startProgram(kLauncher, {},
                            {pathVariable(), "HOME=" + root, "XDG_RUNTIME_DIR=" + runtime,
                             "DBUS_SESSION_BUS_ADDRESS=" + displayVariable(display, "DBUS_SESSION_BUS_ADDRESS")},
                            -1);
    ASSERT_TRUE(eventually([&] { return !(address = accessibilityAddress()).empty(); }, kDesktopRecordSeconds))
        << "the accessibility bus did not come";
  }

  // The accessibility bus's address, as its launcher gives it on the session bus; "" while it has none.
  std::string accessibilityAddress() {
    const Outcome reply = runProgram(findProgram("gdbus"),
                                     {"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                      "--method", "org.a11y.Bus.GetAddress"},
                                     {}, environment());
    const size_t start = reply.out.find('\''), end = reply.out.rfind('\'');
    return reply.status == 0 && start < end ? reply.out.substr(start + 1, end - start - 1) : "";
  }

  // Waits until the recorder has told the registry that it listens to window activations: GTK 3
  // sends only the events some listener asked for.
  void expectListening() {
    Outcome events;
    EXPECT_TRUE(eventually(
        [&] {
          events = runProgram(findProgram("gdbus"),
                              {"call", "--address", address, "--dest", "org.a11y.atspi.Registry", "--object-path",
                               "/org/a11y/atspi/registry", "--method", "org.a11y.atspi.Registry.GetRegisteredEvents"},
                              {}, environment());
          // The registry keeps the event as it spells it: "Window:Activate:".
          return events.out.find("Window:Activate") != std::string::npos;
        },
        kDesktopRecordSeconds))
        << "the recorder did not register: " << events.out << events.err << "\n" << log();
  }

  // Runs `editor` as a Wayland client launched from desktop entry `id` (whose Name is `name`), as the
  // shell launches it, and returns once it has copied `text`. `without` turns its accessibility off.
  void copyFrom(const Editor& editor, const std::string& id, const std::string& name, const std::string& text,
                const std::string& without = "") {
    std::filesystem::create_directories(dataHome + "/applications");
    const std::string entry = dataHome + "/applications/" + id + ".desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << editor.script << "\n";
    std::vector<std::string> variables =
        environment({"GDK_BACKEND=wayland", "GSETTINGS_BACKEND=memory", "GIO_LAUNCHED_DESKTOP_FILE=" + entry});
    if (!without.empty()) variables.push_back(without);
    // GTK 3's editor writes a file once its window is closed, GTK 4's copies HTML too.
    const std::string last = editor.gtk == "3.0" ? closedFile(id) : "<b>" + text + "</b>";
    startOwner({"-c", "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec \"$0\" \"$@\"", kPython,
                std::string(QUILLO_SOURCE_DIR) + "/tests/" + editor.script, id, text, last},
               "/bin/sh", variables);
  }

  std::string closedFile(const std::string& id) { return root + "/" + id + ".closed"; }

  // Copies `text` with xclip, an X11 client of Xwayland, which stays in the foreground.
  void copyWithXclip(const std::string& text) {
    peers.push_back(startProgram(findProgram("xclip"), {"-quiet", "-selection", "clipboard", "-i", writeTemp(text)},
                                 environment(), -1));
  }

  void expectNewest(const std::string& text, const std::string& app) {
    EXPECT_TRUE(eventually([&] { return newest("text") == text; }, kDesktopRecordSeconds))
        << "newest: " << newest("text") << "\n" << log();
    EXPECT_EQ(newest("appName"), app) << text << "\n" << log();
  }

  pid_t launcher = -1;
  std::string address;
};

// The accessibility bus comes after the recorder, as it does when the first application asks for
// it: the recorder finds it then. GTK 3 and GTK 4 each tell it which window the user activated.
TEST_P(AccessibilityBus, NamesTheApplicationWhoseWindowWasActivated) {
  startRecorder();
  startAccessibilityBus();
  expectListening();
  const struct {
    Editor editor;
    std::string id, name, text;
  } cases[] = {
      {kGtk3, "org.quillo.Notes", "Quillo Notes", "copied in GTK 3"},
      {kGtk4, "org.quillo.Sketch", "Quillo Sketch", "copied in GTK 4"},
  };
  for (const auto& c : cases) {
    copyFrom(c.editor, c.id, c.name, c.text);
    expectNewest(c.text, c.name);
    // mutter gives a second application's window the keyboard, which a copy needs, only once the
    // first one's has gone.
    stopProcess(peers.back());
    peers.back() = -1;
  }
}

// The accessibility bus ends, and its launcher starts another: the recorder finds the new one.
TEST_P(AccessibilityBus, FindsTheBusAgainWhenItComesBack) {
  startAccessibilityBus();
  startRecorder();
  expectListening();
  stopAccessibilityBus();
  startAccessibilityBus();
  expectListening();
  copyFrom(kGtk4, "org.quillo.Sketch", "Quillo Sketch", "copied on the second bus");
  expectNewest("copied on the second bus", "Quillo Sketch");
}

// Without an accessibility bus a Wayland application's copy gets the placeholder, as before.
TEST_P(AccessibilityBus, WithoutTheBusTheCopyHasThePlaceholder) {
  startRecorder();
  copyFrom(kGtk4, "org.quillo.Sketch", "Quillo Sketch", "copied without the bus");
  expectNewest("copied without the bus", std::string(kUnknownAppName));
}

// A clipboard tool run from an application's window copies for that application; once the window
// is closed, while the application runs on, or the application quit, no copy is named after it:
// neither a tool's nor that of an application that tells the bus nothing. The bus was there before
// the recorder.
TEST_P(AccessibilityBus, NoCopyIsNamedAfterAWindowNoLongerActive) {
  startAccessibilityBus();
  startRecorder();
  expectListening();
  copyFrom(kGtk3, "org.quillo.Terminal", "Quillo Terminal", "copied in the terminal");
  expectNewest("copied in the terminal", "Quillo Terminal");
  const pid_t terminal = peers.back();
  copyWithXclip("copied with xclip in the terminal");
  expectNewest("copied with xclip in the terminal", "Quillo Terminal");

  kill(terminal, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(closedFile("org.quillo.Terminal")); }))
      << "the terminal's window did not close";
  copyWithXclip("copied with xclip after the window closed");
  expectNewest("copied with xclip after the window closed", "xclip");

  for (pid_t& peer : peers) {
    stopProcess(peer);
    peer = -1;
  }
  const struct {
    Editor editor;
    std::string without;
  } quiet[] = {{kGtk4, "GTK_A11Y=none"}, {kGtk3, "NO_AT_BRIDGE=1"}};
  for (const auto& c : quiet) {
    copyFrom(c.editor, "org.quillo.Quiet", "Quillo Quiet", "copied with " + c.without, c.without);
    expectNewest("copied with " + c.without, std::string(kUnknownAppName));
    stopProcess(peers.back());
    peers.back() = -1;
  }
}

// --ignore-app names such an application by its desktop entry: its copy is left out with one line,
// and its text is nowhere.
TEST_P(AccessibilityBus, IgnoresTheApplicationItNames) {
  startAccessibilityBus();
  startRecorder({"--ignore-app", "org.quillo.Vault"});
  expectListening();
  copyFrom(kGtk4, "org.quillo.Vault", "Quillo Vault", "hidden in the vault");
  expectLogged("left out a selection: its application is one that --ignore-app names (of the clipboard)");
  EXPECT_EQ(rows(), 0) << value("SELECT group_concat(text, '|') FROM items");
  // It quits: mutter's keeper offers its text again, as mutter's own, which stays out too.
  stopProcess(peers.back());
  peers.back() = -1;
  expectLogged("left out a selection: the desktop took the clipboard over from one left out, whose application has "
               "quit (its keeper offering it again) (of the clipboard)");
  copyText("copied after the vault");
  expectRecorded("copied after the vault");
  EXPECT_EQ(rows(), 1) << value("SELECT group_concat(text, '|') FROM items") << "\n" << log();
  EXPECT_EQ(log().find("hidden in the vault"), std::string::npos) << log();
}

// An accessibility bus that takes the connection and then says nothing holds nothing up: the copy
// is recorded in its usual time, with the placeholder.
TEST_P(AccessibilityBus, ASilentBusHoldsNothingUp) {
  const std::string path = root + "/silent-bus";
  const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  startRecorder({}, "", {"AT_SPI_BUS_ADDRESS=unix:path=" + path});
  copyFrom(kGtk4, "org.quillo.Sketch", "Quillo Sketch", "copied past a silent bus");
  expectNewest("copied past a silent bus", std::string(kUnknownAppName));
  close(silent);
}

INSTANTIATE_TEST_SUITE_P(Gnome, AccessibilityBus, ::testing::Values(Backend::mutter),
                         [](const auto&) { return "Mutter"; });

}  // namespace
