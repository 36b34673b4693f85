// Starting and stopping Xvfb, headless sway, KWin, headless mutter and csd-clipboard for the
// clipboard tests.
#include "tests/display.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <optional>

#include "quillo_cli/clipboard/x11.h"
#include "tests/fixture.h"

namespace {

constexpr auto startPatience = std::chrono::seconds(15);
// A desktop starts its own Xwayland, and on a loaded machine that takes a while.
constexpr auto desktopPatience = std::chrono::seconds(30);

// Spawns `program` with `environment`; its standard streams go to /dev/null except that
// `passFd`, when given, becomes its descriptor 3, `outFd` its standard output and the file
// `errPath` its standard error.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int passFd = -1, int outFd = -1, const std::string& errPath = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv = cStrings(command), envp = cStrings(environment);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

bool ownsSelection(const std::string& display, const std::string& name) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(connection)) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (atom) {
      xcb_get_selection_owner_reply_t* owner =
          xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
      owned = owner && owner->owner != XCB_NONE;
      free(owner);
    }
    free(atom);
  }
  xcb_disconnect(connection);
  return owned;
}

// The property's value, or nullopt when it is not there.
std::optional<std::string> readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
      nullptr);
  std::optional<std::string> value;
  if (reply && reply->type != XCB_ATOM_NONE) {
    value = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<size_t>(xcb_get_property_value_length(reply)));
  }
  free(reply);
  return value;
}

}  // namespace

std::vector<std::optional<std::string>> pasteMultiple(const std::string& display, const std::vector<std::string>& targets) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return {};
  }
  std::vector<std::string> names = {"CLIPBOARD", "MULTIPLE", "ATOM_PAIR", "QUILLO_TEST_PAIRS"};
  for (size_t i = 0; i < targets.size(); ++i) names.push_back(targets[i]);
  for (size_t i = 0; i < targets.size(); ++i) names.push_back("QUILLO_TEST_" + std::to_string(i));
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, std::vector<std::string_view>(names.begin(), names.end()));
  const xcb_atom_t clipboard = atoms[0], multiple = atoms[1], atomPair = atoms[2], pairsProperty = atoms[3];
  std::vector<xcb_atom_t> pairs;
  for (size_t i = 0; i < targets.size(); ++i) {
    pairs.push_back(atoms[4 + i]);
    pairs.push_back(atoms[4 + targets.size() + i]);
  }

  const xcb_window_t window = xcb_generate_id(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, pairsProperty, atomPair, 32,
                      static_cast<uint32_t>(pairs.size()), pairs.data());
  xcb_convert_selection(connection, window, clipboard, multiple, pairsProperty, XCB_CURRENT_TIME);
  xcb_flush(connection);

  bool answered = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  pollfd wait = {xcb_get_file_descriptor(connection), POLLIN, 0};
  while (!answered && Clock::now() < deadline) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection);
    if (!event) {
      if (xcb_connection_has_error(connection)) break;
      poll(&wait, 1, 100);
      continue;
    }
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
      answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == pairsProperty;
      free(event);
      if (!answered) break;
      continue;
    }
    free(event);
  }
  std::vector<std::optional<std::string>> values;
  const std::optional<std::string> answer = answered ? readProperty(connection, window, pairsProperty) : std::nullopt;
  if (answer && answer->size() == pairs.size() * sizeof(xcb_atom_t)) {
    const auto* converted = reinterpret_cast<const xcb_atom_t*>(answer->data());
    for (size_t i = 0; i < targets.size(); ++i) {
      values.push_back(converted[2 * i] == XCB_ATOM_NONE ? std::nullopt
                                                         : readProperty(connection, window, pairs[2 * i + 1]));
    }
  }
  xcb_disconnect(connection);
  return values;
}

std::optional<std::string> pasteIncrementally(const std::string& display, const std::string& target,
                                              const std::function<void()>& halfway) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return std::nullopt;
  }
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, {"CLIPBOARD", "INCR", "QUILLO_TEST_INCR", target});
  const xcb_atom_t clipboard = atoms[0], incr = atoms[1], property = atoms[2];
  const xcb_window_t window = xcb_generate_id(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_convert_selection(connection, window, clipboard, atoms[3], property, XCB_CURRENT_TIME);
  xcb_flush(connection);

  // Takes the property's value and deletes it, which asks the owner for the next piece.
  const auto take = [&](xcb_atom_t& type) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr);
    std::string value;
    type = XCB_ATOM_NONE;
    if (reply) {
      type = reply->type;
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
    }
    free(reply);
    xcb_flush(connection);
    return value;
  };
  // Waits for the owner's answer, or else for a new value of the property.
  const auto next = [&](bool answer) -> bool {
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    pollfd wait = {xcb_get_file_descriptor(connection), POLLIN, 0};
    while (Clock::now() < deadline) {
      xcb_generic_event_t* event = xcb_poll_for_event(connection);
      if (!event) {
        if (xcb_connection_has_error(connection)) return false;
        poll(&wait, 1, 100);
        continue;
      }
      const uint8_t kind = event->response_type & 0x7f;
      const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      const bool matters = answer ? kind == XCB_SELECTION_NOTIFY
                                  : kind == XCB_PROPERTY_NOTIFY && changed->atom == property &&
                                        changed->state == XCB_PROPERTY_NEW_VALUE;
      free(event);
      if (matters) return true;
    }
    return false;
  };

  std::optional<std::string> whole;
  xcb_atom_t type = XCB_ATOM_NONE;
  if (next(true) && (take(type), type == incr)) {
    std::string bytes;
    bool calledHalfway = false;
    while (next(false)) {
      const std::string piece = take(type);
      if (piece.empty()) {
        whole = bytes;
        break;
      }
      bytes += piece;
      if (!calledHalfway) {
        calledHalfway = true;
        halfway();
      }
    }
  }
  xcb_disconnect(connection);
  return whole;
}

int openPipes(pid_t pid) {
  int pipes = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("pipe:")) ++pipes;
  }
  return pipes;
}

long long residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = directory + "/" + name;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, int outFd) {
  return spawn(program, args, environment, -1, outFd);
}

namespace {

// X servers put their sockets in /tmp/.X11-unix, which a booted system has made for every user
// (root's, mode 1777). Where it is missing, the first server would make it its own user's, and
// the desktop sessions, run as another user, then refuse it: as root it is made as a system makes it.
void shareX11SocketDirectory() {
  if (geteuid() != 0) return;
  const char* const dir = "/tmp/.X11-unix";
  mkdir(dir, 01777);
  struct stat made;
  if (lstat(dir, &made) != 0 || !S_ISDIR(made.st_mode)) return;
  if ((made.st_uid != 0 || made.st_gid != 0) && chown(dir, 0, 0) != 0) return;
  if ((made.st_mode & 07777) != 01777) chmod(dir, 01777);
}

}  // namespace

pid_t startFinishingCompositor(const std::string& runtime, std::string& name) {
  if (mkdir(runtime.c_str(), 0700) != 0) return -1;
  int socketName[2];
  if (pipe2(socketName, O_CLOEXEC) != 0) return -1;
  const pid_t compositor = startProgram(QUILLO_FINISHING_COMPOSITOR, {runtime}, {}, socketName[1]);
  close(socketName[1]);
  char c = 0;
  while (read(socketName[0], &c, 1) == 1 && c != '\n') name += c;
  close(socketName[0]);
  return compositor;
}

DisplayServer startXvfb() {
  shareX11SocketDirectory();
  DisplayServer server;
  int channel[2];
  if (pipe(channel) != 0) {
    server.problem = "no pipe";
    return server;
  }
  // -noreset: a server that resets whenever its last client leaves refuses clients meanwhile.
  server.pid = spawn(findProgram("Xvfb"), {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"},
                     {pathVariable()}, channel[1]);
  close(channel[1]);
  std::string number;
  pollfd wait = {channel[0], POLLIN, 0};
  const auto deadline = Clock::now() + startPatience;
  while (server.pid > 0 && Clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (poll(&wait, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  if (number.find('\n') == std::string::npos) {
    server.problem = "Xvfb did not report a display";
    stopProcess(server.pid);
    server.pid = -1;
    return server;
  }
  server.environment = {"DISPLAY=:" + number.substr(0, number.find('\n'))};
  return server;
}

namespace {

// Waits for the Wayland socket of the compositor `server` started in its runtime directory.
DisplayServer waitForSocket(DisplayServer& server, const std::string& name) {
  const auto deadline = Clock::now() + startPatience;
  while (server.pid > 0 && Clock::now() < deadline && !exited(server.pid)) {
    for (const auto& file : std::filesystem::directory_iterator(server.runtimeDir)) {
      const std::string socket = file.path().filename().string();
      if (socket.starts_with("wayland-") && !socket.ends_with(".lock") && file.is_socket()) {
        server.environment = {"WAYLAND_DISPLAY=" + socket, "XDG_RUNTIME_DIR=" + server.runtimeDir};
        return server;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.problem = name + " did not open a Wayland socket";
  stopDisplay(server);
  return server;
}

// A fresh runtime directory for a compositor, "" when none could be made.
std::string runtimeDirectory(const std::string& name) {
  std::string dir = (std::filesystem::temp_directory_path() / ("quillo-" + name + "-XXXXXX")).string();
  return mkdtemp(dir.data()) ? dir : "";
}

// A compositor that refuses to run as root (sway), or a desktop session, which is a user's, runs
// as nobody when the tests run as root: hands `dir` and what it holds to nobody and puts setpriv
// before `command`. Returns why it could not, or "".
std::string runUnprivileged(const std::string& dir, std::vector<std::string>& command) {
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!nobody) return "no user nobody to run " + command.front() + " as";
    const gid_t gid = nogroup ? nogroup->gr_gid : nobody->pw_gid;
    bool handed = chown(dir.c_str(), nobody->pw_uid, gid) == 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir))
      handed = handed && chown(file.path().c_str(), nobody->pw_uid, gid) == 0;
    if (!handed) return "cannot hand the runtime directory to nobody";
    command.insert(command.begin(), {findProgram("setpriv"), "--reuid=" + std::to_string(nobody->pw_uid),
                                     "--regid=" + std::to_string(gid), "--clear-groups"});
  }
  chmod(dir.c_str(), 0700);
  return "";
}

// The end of a compositor's log, for the reason it did not start.
std::string logTail(const std::string& path) {
  const std::string log = readFile(path);
  return log.size() > 2000 ? "..." + log.substr(log.size() - 2000) : log;
}

// The command that writes the session's variables to `dir`/session (see session_probe.py). It is
// run from the runtime directory, which the compositor's user can read whoever checked out the tree.
std::vector<std::string> sessionProbe(const std::string& dir, bool keyboard) {
  // The system's Python, which has the GObject bindings, whatever else is first on PATH.
  std::error_code ignored;
  std::filesystem::copy_file(std::string(QUILLO_SOURCE_DIR) + "/tests/session_probe.py", dir + "/session_probe.py",
                             std::filesystem::copy_options::overwrite_existing, ignored);
  std::vector<std::string> command = {"/usr/bin/python3", dir + "/session_probe.py", dir + "/session"};
  if (keyboard) command.push_back("--keyboard");
  return command;
}

// Waits for the session probe's report in the runtime directory of `server`, takes its variables
// as the clients' environment and sets `probe` to the probe's PID; stops the server when no report
// comes.
DisplayServer waitForSession(DisplayServer& server, const std::string& name, const std::string& logPath,
                             pid_t& probe) {
  const std::string path = server.runtimeDir + "/session";
  const auto deadline = Clock::now() + desktopPatience;
  std::string report;
  while (server.pid > 0 && Clock::now() < deadline && !exited(server.pid)) {
    report = readFile(path);
    if (report.find("ready\n") != std::string::npos || report.find("problem=") != std::string::npos) break;
    report.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("problem=")) {
      server.problem = name + ": " + line.substr(8);
    } else if (line.starts_with("probe=")) {
      probe = std::stoi(line.substr(6));
    } else if (line.find('=') != std::string::npos) {
      server.environment.push_back(line);
    }
  }
  if (report.empty()) server.problem = name + " did not start its session's command";
  if (server.problem.empty() && displayVariable(server, "WAYLAND_DISPLAY").empty())
    server.problem = name + " gave its session no Wayland display";
  if (server.problem.empty() && displayVariable(server, "DISPLAY").empty())
    server.problem = name + " gave its session no X display";
  if (!server.problem.empty()) {
    server.problem += "\n" + logTail(logPath);
    server.environment.clear();
    stopDisplay(server);
  }
  return server;
}

// Whether process `pid` has ended, reaping it when it is this process's child (an orphan adopted
// by adoptOrphans is one too): then only waitpid tells, as a leader whose other threads still run
// looks like a zombie in /proc.
bool gone(pid_t pid) {
  const pid_t waited = waitpid(pid, nullptr, WNOHANG);
  if (waited == pid) return true;
  if (waited == 0) return false;
  return !running(pid);
}

bool waitUntilGone(pid_t pid, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One process as /proc/<pid>/stat shows it: "pid (comm) state ppid ...".
struct ProcessStat {
  pid_t pid = 0;
  std::string name;
  char state = 0;
  pid_t parent = 0;
};

// The process whose /proc directory is `dir`; nothing when it cannot be read.
std::optional<ProcessStat> processStat(const std::filesystem::path& dir) {
  const std::string number = dir.filename().string();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::ifstream stat(dir / "stat");
  std::string line;
  std::getline(stat, line);
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat process;
  process.pid = std::stoi(number);
  process.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  rest >> process.state >> process.parent;
  return process;
}

std::vector<ProcessStat> processStats() {
  std::vector<ProcessStat> stats;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored))
    if (const std::optional<ProcessStat> process = processStat(entry.path())) stats.push_back(*process);
  return stats;
}

// The parent of every running process.
std::vector<std::pair<pid_t, pid_t>> parents() {
  std::vector<std::pair<pid_t, pid_t>> pairs;
  for (const ProcessStat& process : processStats())
    if (process.state != 'Z' && process.state != 'X') pairs.emplace_back(process.pid, process.parent);
  return pairs;
}

// A display server to be, with a runtime directory of its own, or the problem.
// A session bus of its own in the runtime directory `dir` (bus.conf), without activation (no
// service started behind the test's back), that takes clients run as root as well as mutter's user.
void writeSessionBusConfig(const std::string& dir) {
  std::ofstream(dir + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
      << dir
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow user=\"root\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

DisplayServer inRuntimeDirectory(const std::string& name) {
  DisplayServer server;
  server.runtimeDir = runtimeDirectory(name);
  if (server.runtimeDir.empty()) server.problem = "no runtime directory";
  return server;
}

}  // namespace

namespace {

// Starts sway in the server's runtime directory, which holds its config.
void spawnSway(DisplayServer& server) {
  const std::string& dir = server.runtimeDir;
  // sway refuses to run as root.
  std::vector<std::string> command = {findProgram("sway"), "-c", dir + "/config"};
  server.problem = runUnprivileged(dir, command);
  if (!server.problem.empty()) return;
  const std::string program = command.front();
  command.erase(command.begin());
  server.pid = spawn(program, command,
                     {pathVariable(), "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "WLR_BACKENDS=headless",
                      "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
}

}  // namespace

DisplayServer startSway() {
  // A directory the unprivileged user can reach: the test's own temporary directory is private.
  DisplayServer server = inRuntimeDirectory("sway");
  if (!server.problem.empty()) return server;
  std::ofstream(server.runtimeDir + "/config") << "xwayland disable\n";
  spawnSway(server);
  if (!server.problem.empty()) return server;
  return waitForSocket(server, "sway");
}

std::string restartSway(DisplayServer& server) {
  const std::string before = displayVariable(server, "WAYLAND_DISPLAY");
  stopProcess(server.pid);
  server.pid = -1;
  spawnSway(server);
  if (!server.problem.empty()) return server.problem;
  waitForSocket(server, "sway");
  if (server.problem.empty() && displayVariable(server, "WAYLAND_DISPLAY") != before)
    server.problem = "sway came back on another socket";
  return server.problem;
}

DisplayServer startKWin(const std::string& dataHome, bool xwayland) {
  if (xwayland) shareX11SocketDirectory();
  DisplayServer server = inRuntimeDirectory("kwin");
  if (!server.problem.empty()) return server;
  const std::string& dir = server.runtimeDir;
  // The packaged binary carries file capabilities that a container without them refuses to run;
  // a copy carries none.
  std::error_code error;
  std::filesystem::copy_file(findProgram("kwin_wayland"), dir + "/kwin_wayland", error);
  if (error) {
    server.problem = "cannot copy kwin_wayland: " + error.message();
    return server;
  }
  std::vector<std::string> args = {"--virtual", "--width", "1280", "--height", "800", "--no-lockscreen",
                                   "--socket", "wayland-kwin"};
  if (xwayland) {
    // KWin picks its X display itself and tells only the programs it starts once Xwayland is up:
    // it starts the probe, which reports. Each of the trailing arguments is one command line.
    std::string probe;
    for (const std::string& word : sessionProbe(dir, false)) probe += (probe.empty() ? "'" : " '") + word + "'";
    args.insert(args.end(), {"--xwayland", probe});
  }
  const std::string logPath = dir + "/compositor.log";
  server.pid = spawn(dir + "/kwin_wayland", args,
                     {pathVariable(), "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "XDG_DATA_HOME=" + dataHome}, -1, -1,
                     logPath);
  if (!xwayland) return waitForSocket(server, "KWin");
  pid_t probe = -1;
  waitForSession(server, "KWin", logPath, probe);
  // KWin detaches the programs it starts, so the probe is none of its processes: it ends by itself
  // once it has reported, and is reaped here when this process adopted it.
  if (probe > 0) waitUntilGone(probe, 5000);
  return server;
}

DisplayServer startMutter() {
  shareX11SocketDirectory();
  DisplayServer server = inRuntimeDirectory("mutter");
  if (!server.problem.empty()) return server;
  const std::string& dir = server.runtimeDir;
  writeSessionBusConfig(dir);
  // mutter runs the probe as its session's command once Xwayland is up, and ends with it.
  std::vector<std::string> command = {findProgram("dbus-run-session"), "--config-file=" + dir + "/bus.conf", "--",
                                      findProgram("mutter"), "--headless", "--wayland", "--virtual-monitor",
                                      "1280x800", "--"};
  const std::vector<std::string> probeCommand = sessionProbe(dir, true);
  command.insert(command.end(), probeCommand.begin(), probeCommand.end());
  // The session, its bus and Xwayland are a user's, as on a desktop; the bus takes root's clients
  // (the tests') too.
  server.problem = runUnprivileged(dir, command);
  if (!server.problem.empty()) return server;
  const std::string program = command.front();
  command.erase(command.begin());
  const std::string logPath = dir + "/compositor.log";
  server.pid = spawn(program, command,
                     {pathVariable(), "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "GSETTINGS_BACKEND=memory",
                      "NO_AT_BRIDGE=1"},
                     -1, -1, logPath);
  pid_t probe = -1;  // mutter's own child, which ends with it
  waitForSession(server, "mutter", logPath, probe);
  for (pid_t pid : processTree(server.pid))
    if (readFile("/proc/" + std::to_string(pid) + "/comm") == "mutter\n") server.compositor = pid;
  return server;
}

DisplayServer startMutterX11() {
  const DisplayServer x = startXvfb();
  if (!x.problem.empty()) return x;
  DisplayServer server = inRuntimeDirectory("mutter-x11");
  server.x = x.pid;
  server.environment = x.environment;
  if (!server.problem.empty()) return server;
  const std::string& dir = server.runtimeDir;
  server.environment.push_back("XDG_RUNTIME_DIR=" + dir);
  chmod(dir.c_str(), 0700);
  writeSessionBusConfig(dir);
  const std::string logPath = dir + "/compositor.log";
  server.pid = spawn(findProgram("dbus-run-session"),
                     {"--config-file=" + dir + "/bus.conf", "--", findProgram("mutter"), "--x11", "--replace"},
                     {pathVariable(), x.environment.front(), "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir,
                      "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"},
                     -1, -1, logPath);
  const std::string display = displayVariable(x, "DISPLAY");
  const auto deadline = Clock::now() + desktopPatience;
  while (server.pid > 0 && !exited(server.pid) && Clock::now() < deadline && !ownsSelection(display, "WM_S0"))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!ownsSelection(display, "WM_S0")) {
    server.problem = "mutter --x11 did not manage the screen: " + logTail(logPath);
    return server;
  }
  for (pid_t pid : processTree(server.pid))
    if (readFile("/proc/" + std::to_string(pid) + "/comm") == "mutter\n") server.compositor = pid;
  return server;
}

std::string displayVariable(const DisplayServer& server, const std::string& name) {
  for (const std::string& variable : server.environment)
    if (variable.starts_with(name + "=")) return variable.substr(name.size() + 1);
  return "";
}

pid_t startClipboardManager(const std::string& display) {
  const pid_t pid = spawn(findProgram("csd-clipboard"), {},
                          {pathVariable(), "DISPLAY=" + display, "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                           "HOME=" + std::filesystem::temp_directory_path().string()});
  const auto deadline = Clock::now() + startPatience;
  while (pid > 0 && Clock::now() < deadline) {
    if (ownsSelection(display, "CLIPBOARD_MANAGER")) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopProcess(pid);
  return -1;
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!waitForExit(pid, 3000)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

namespace {

// Whether a server accepts connections on the Unix socket at `path`.
bool listenedOn(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool listened = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return listened;
}

}  // namespace

void stopDisplay(DisplayServer& server) {
  // Ending the top of a session alone would leave its bus, the compositor and its Xwayland to run
  // on as orphans. The compositor goes first, so that it ends its Xwayland and removes its sockets
  // itself (one whose Xwayland ended first exits without, or starts another); the rest then get a
  // moment to end on their own (dbus-run-session ends its bus once its command has ended, so that
  // each is reaped by its own parent) before they are stopped too, parents first.
  const std::vector<pid_t> tree = processTree(server.pid);
  std::vector<pid_t> order = {server.compositor > 0 ? server.compositor : server.pid};
  for (pid_t pid : tree)
    if (pid != order.front()) order.push_back(pid);
  bool stoppedOne = false;
  for (pid_t pid : order) {
    if (pid <= 0 || waitUntilGone(pid, stoppedOne ? 1000 : 0)) continue;
    kill(pid, SIGTERM);
    stoppedOne = true;
    if (!waitUntilGone(pid, 5000)) {
      kill(pid, SIGKILL);
      waitUntilGone(pid, 5000);
    }
  }
  // Those whose parent ended before them came to this process when it adopts orphans.
  for (pid_t pid : tree) waitpid(pid, nullptr, WNOHANG);
  // An Xwayland that had to be killed (a loaded machine can take longer than the patience above to
  // end a session) left its lock and socket: they name a process of this session, which is gone.
  if (const std::string x = displayVariable(server, "DISPLAY"); x.starts_with(":")) {
    const std::string number = x.substr(1, x.find('.') == std::string::npos ? std::string::npos : x.find('.') - 1);
    const std::string lock = "/tmp/.X" + number + "-lock";
    const pid_t holder = std::atoi(readFile(lock).c_str());
    if (holder > 0 && std::find(tree.begin(), tree.end(), holder) != tree.end() && !running(holder)) {
      // Another run's server may have taken the number meanwhile, with a socket of its own at the
      // same path: only a socket nobody listens on is removed, and only a lock that still names
      // the server that is gone.
      std::error_code ignored;
      const std::string socket = "/tmp/.X11-unix/X" + number;
      if (!listenedOn(socket)) std::filesystem::remove(socket, ignored);
      if (std::atoi(readFile(lock).c_str()) == holder) std::filesystem::remove(lock, ignored);
    }
  }
  // The X server the session ran on goes last, once nothing of the session uses it.
  stopProcess(server.x);
  server.pid = server.compositor = server.x = -1;
  if (!server.runtimeDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(server.runtimeDir, ignored);
  }
}

void adoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> processTree(pid_t pid) {
  std::vector<pid_t> tree;
  if (pid <= 0 || !running(pid)) return tree;
  const std::vector<std::pair<pid_t, pid_t>> all = parents();
  tree.push_back(pid);
  for (size_t next = 0; next < tree.size(); ++next)
    for (const auto& [child, parent] : all)
      if (parent == tree[next]) tree.push_back(child);
  return tree;
}

bool running(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::optional<ProcessStat> process = processStat(dir);
  if (!process || process->state == 0) return false;
  if (process->state != 'Z' && process->state != 'X') return true;
  // A leader that has exited while other threads of its process still run shows as a zombie.
  std::error_code ignored;
  const auto tasks = std::filesystem::directory_iterator(dir + "/task", ignored);
  return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)) > 1;
}

std::vector<pid_t> runningChildren(const std::string& name, const std::vector<pid_t>& parents) {
  std::vector<pid_t> children;
  for (const ProcessStat& process : processStats()) {
    if (process.name == name && process.state != 'Z' &&
        std::find(parents.begin(), parents.end(), process.parent) != parents.end())
      children.push_back(process.pid);
  }
  return children;
}

std::vector<pid_t> copyServers() { return runningChildren("quillo-cli", {getpid()}); }

bool waitForExit(pid_t pid, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  do {
    if (exited(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return exited(pid);
}

void DisplayTest::SetUp() {
  HistoryTest::SetUp();
  adoptOrphans();
  for (const std::string& peer : neededPrograms())
    if (findProgram(peer).empty()) GTEST_SKIP() << peer << " is not installed (scripts/deps.sh test installs it)";
  prepareDisplay();
  switch (GetParam()) {
    case Backend::x11: display = startXvfb(); break;
    case Backend::wayland: display = startSway(); break;
    case Backend::kwin: display = startKWin(dataHome); break;
    case Backend::kwinXwayland: display = startKWin(dataHome, true); break;
    case Backend::mutter: display = startMutter(); break;
    case Backend::mutterX11: display = startMutterX11(); break;
  }
  ASSERT_EQ(display.problem, "");
}

void DisplayTest::TearDown() {
  for (pid_t server : copyServers()) stopProcess(server);
  stopDisplay(display);
  HistoryTest::TearDown();
}

std::vector<std::string> DisplayTest::neededPrograms() const {
  std::vector<std::string> programs =
      x11() ? std::vector<std::string>{"Xvfb", "xclip"}
            : std::vector<std::string>{kwin() ? "kwin_wayland" : GetParam() == Backend::mutter ? "mutter" : "sway",
                                       "wl-paste"};
  if (desktop()) programs.insert(programs.end(), {"Xwayland", "xclip"});
  if (GetParam() == Backend::mutterX11) programs.push_back("mutter");
  if (GetParam() == Backend::mutter || GetParam() == Backend::mutterX11) programs.push_back("dbus-run-session");
  return programs;
}

std::vector<std::string> DisplayTest::readerEnvironment() {
  std::vector<std::string> variables = display.environment;
  variables.push_back(pathVariable());
  return variables;
}

std::vector<std::string> DisplayTest::onlyThisDisplay() const {
  std::vector<std::string> variables = display.environment;
  if (!desktop()) variables.push_back(x11() ? "WAYLAND_DISPLAY" : "DISPLAY");
  return variables;
}

Outcome DisplayTest::reader(const std::string& program, const std::vector<std::string>& args) {
  return runProgram(findProgram(program), args, {}, readerEnvironment());
}

Outcome DisplayTest::paste(const std::string& type) {
  // Bounded well above what the largest clipboard takes on a loaded machine (50 MB, two readers at
  // once); a sanitizer build reads several times slower.
  std::vector<std::string> args = {"-k", "5", QUILLO_SANITIZED ? "180" : "60", findProgram(x11() ? "xclip" : "wl-paste")};
  if (x11()) {
    args.insert(args.end(), {"-selection", "clipboard", "-o", "-t", type});
  } else {
    args.insert(args.end(), {"-n", "-t", type});
  }
  return reader("timeout", args);
}
