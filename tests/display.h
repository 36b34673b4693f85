// Display servers and clipboard peers for the clipboard tests: each started fresh by the test
// and stopped by its PID.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixture.h"

// A display server the test started: its process and what a client needs to reach it.
struct DisplayServer {
  pid_t pid = -1;                        // the server, or the session that runs it
  pid_t compositor = -1;                 // the compositor, when `pid` is a session around it
  pid_t x = -1;                          // the X server the session runs on, when it is not the session's own
  // DISPLAY, or WAYLAND_DISPLAY and XDG_RUNTIME_DIR, or (a desktop with Xwayland) all three, and
  // XAUTHORITY and DBUS_SESSION_BUS_ADDRESS where the desktop has them.
  std::vector<std::string> environment;
  std::string runtimeDir;                // removed when the server is stopped; empty for X11
  std::string problem;                   // why it could not be started; empty when it runs
};

// The full path of `name` on PATH, or "" when it is not installed.
std::string findProgram(const std::string& name);

// Starts tests/finishing_compositor in the new directory `runtime`: a Wayland display that offers
// data-control and no window list, and ends its devices when told. Sets `name` to its socket's
// name in `runtime` and returns its PID, or -1.
pid_t startFinishingCompositor(const std::string& runtime, std::string& name);

// Starts `program` with exactly `environment`, its standard output on `outFd` and its other
// standard streams on /dev/null; returns its PID, or -1.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, int outFd);

// Starts Xvfb on a display of its choosing and returns once it accepts clients.
DisplayServer startXvfb();

// Starts headless sway as an unprivileged user (when run as root) in a runtime directory of
// its own and returns once its socket is there.
DisplayServer startSway();

// Stops the sway of `server` and starts another in the same runtime directory, on the same socket
// name, as a session whose compositor was restarted has it; returns why it could not, or "".
std::string restartSway(DisplayServer& server);

// Starts KWin's virtual Wayland session in a runtime directory of its own, with Xwayland when
// `xwayland` asks for it; it reads desktop entries, among them the grants of its restricted
// protocols, below `dataHome`.
DisplayServer startKWin(const std::string& dataHome, bool xwayland = false);

// Starts headless mutter, with the Xwayland it starts itself, in a D-Bus session of its own, as an
// unprivileged user (when run as root) in a runtime directory of its own. Returns once its Wayland
// socket and X display take clients and its seat has a keyboard (a virtual one, through its remote
// desktop interface, which lives as long as the session): without one no Wayland client may copy.
DisplayServer startMutter();

// Starts Xvfb, and mutter as its window manager (`mutter --x11`) in a D-Bus session of its own, in
// a runtime directory of its own, as GNOME's X11 session has it. Returns once mutter manages the
// screen (owns WM_S0).
DisplayServer startMutterX11();

// The value of `name` in the server's environment, or "".
std::string displayVariable(const DisplayServer& server, const std::string& name);

// Starts csd-clipboard on the X display and returns its PID once it owns CLIPBOARD_MANAGER,
// or -1 when it does not within a few seconds.
pid_t startClipboardManager(const std::string& display);

// Asks the owner of CLIPBOARD on `display` for every target in one MULTIPLE request and returns
// what came back for each, in order: the bytes, or nullopt for a target the owner refused.
// Returns no values at all when the request as a whole failed.
std::vector<std::optional<std::string>> pasteMultiple(const std::string& display, const std::vector<std::string>& targets);

// Reads `target` of CLIPBOARD on `display` in pieces, as a reader of an INCR transfer does, and
// calls `halfway` once after the first piece. Returns the whole form, or nullopt when the transfer
// was not INCR or stopped coming before its end.
std::optional<std::string> pasteIncrementally(const std::string& display, const std::string& target,
                                              const std::function<void()>& halfway);

// The number of pipes among the open descriptors of process `pid`.
int openPipes(pid_t pid);

// The resident memory of process `pid` in bytes (VmRSS), or -1.
long long residentBytes(pid_t pid);

// Stops a process the test started (SIGTERM, then SIGKILL) and reaps it.
void stopProcess(pid_t pid);

// Stops the server with every process below it (a session's bus, Xwayland), each by its PID, and
// removes its runtime directory.
void stopDisplay(DisplayServer& server);

// Process `pid` and all its descendants, each before its children; empty when it is not running.
std::vector<pid_t> processTree(pid_t pid);

// Whether process `pid` runs (a zombie does not).
bool running(pid_t pid);

// Makes orphaned descendants (the detached copy servers) children of this process, so that
// the tests can find, wait for and stop them.
void adoptOrphans();

// The running processes named `name` whose parent is one of `parents`.
std::vector<pid_t> runningChildren(const std::string& name, const std::vector<pid_t>& parents);

// The copy servers that are this process's children and still running.
std::vector<pid_t> copyServers();

// Waits up to `milliseconds` for a child of this process to end; true when it did.
bool waitForExit(pid_t pid, int milliseconds);

// The display servers: Xvfb, headless sway, and KWin's virtual session (Wayland too); the two
// desktops as a session has them, Wayland with Xwayland: KWin's, and headless mutter's; and mutter
// managing Xvfb, as GNOME's X11 session.
enum class Backend { x11, wayland, kwin, mutter, kwinXwayland, mutterX11 };

// A history and a display server of the test's own, of the kind its parameter names, and the
// clipboard read back from it as an application pastes it.
class DisplayTest : public HistoryTest, public ::testing::WithParamInterface<Backend> {
 protected:
  // Skips the test when one of neededPrograms() is not installed, then starts the display.
  void SetUp() override;
  // Stops the copy servers left, the display, and removes the temporary directory.
  void TearDown() override;

  // The programs the test needs, display server included.
  virtual std::vector<std::string> neededPrograms() const;
  // Runs after the history's directory exists and before the display starts.
  virtual void prepareDisplay() {}
  // The environment readers run with: the display's and PATH.
  virtual std::vector<std::string> readerEnvironment();

  // An X display alone: Xvfb, bare or with mutter managing it.
  bool x11() const { return GetParam() == Backend::x11 || GetParam() == Backend::mutterX11; }
  bool kwin() const { return GetParam() == Backend::kwin || GetParam() == Backend::kwinXwayland; }
  // A desktop's session has a Wayland display and an X one (Xwayland), and clients see both.
  bool desktop() const { return GetParam() == Backend::mutter || GetParam() == Backend::kwinXwayland; }

  // The display's environment, with the variable of the other kind of display removed unless the
  // session has both: what the tool runs with to reach this display only.
  std::vector<std::string> onlyThisDisplay() const;

  // Runs the reader `program` with `args` and readerEnvironment().
  Outcome reader(const std::string& program, const std::vector<std::string>& args);

  // What a client pastes of `type` from the clipboard, with xclip or wl-paste; a paste that hangs
  // (an owner stuck in a transfer) fails after a while instead of holding the suite.
  Outcome paste(const std::string& type);

  DisplayServer display;
};
