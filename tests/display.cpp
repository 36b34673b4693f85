// Starting and stopping Xvfb, headless sway and csd-clipboard for the clipboard tests.
#include "tests/display.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

using Clock = std::chrono::steady_clock;
constexpr auto startPatience = std::chrono::seconds(15);

std::string pathVariable() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
}

// Spawns `program` with `environment`; its standard streams go to /dev/null except that
// `passFd`, when given, becomes its descriptor 3 and `outFd` its standard output.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int passFd = -1, int outFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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

bool ownsManagerSelection(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(connection)) {
    const char name[] = "CLIPBOARD_MANAGER";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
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

DisplayServer startXvfb() {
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

}  // namespace

DisplayServer startSway() {
  DisplayServer server;
  // A directory the unprivileged user can reach: the test's own temporary directory is private.
  std::string dir = (std::filesystem::temp_directory_path() / "quillo-sway-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    server.problem = "no runtime directory";
    return server;
  }
  server.runtimeDir = dir;
  std::ofstream(dir + "/config") << "xwayland disable\n";
  std::vector<std::string> command = {findProgram("sway"), "-c", dir + "/config"};
  if (geteuid() == 0) {
    // sway refuses to run as root.
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (!nobody) {
      server.problem = "no user nobody to run sway as";
      return server;
    }
    const gid_t gid = nogroup ? nogroup->gr_gid : nobody->pw_gid;
    if (chown(dir.c_str(), nobody->pw_uid, gid) != 0 || chown((dir + "/config").c_str(), nobody->pw_uid, gid) != 0) {
      server.problem = "cannot hand the runtime directory to nobody";
      return server;
    }
    command.insert(command.begin(), {findProgram("setpriv"), "--reuid=" + std::to_string(nobody->pw_uid),
                                     "--regid=" + std::to_string(gid), "--clear-groups"});
  }
  chmod(dir.c_str(), 0700);
  const std::string program = command.front();
  command.erase(command.begin());
  server.pid = spawn(program, command,
                     {pathVariable(), "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "WLR_BACKENDS=headless",
                      "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
  return waitForSocket(server, "sway");
}

DisplayServer startKWin(const std::string& dataHome) {
  DisplayServer server;
  std::string dir = (std::filesystem::temp_directory_path() / "quillo-kwin-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    server.problem = "no runtime directory";
    return server;
  }
  server.runtimeDir = dir;
  // The packaged binary carries file capabilities that a container without them refuses to run;
  // a copy carries none.
  std::error_code error;
  std::filesystem::copy_file(findProgram("kwin_wayland"), dir + "/kwin_wayland", error);
  if (error) {
    server.problem = "cannot copy kwin_wayland: " + error.message();
    return server;
  }
  server.pid = spawn(dir + "/kwin_wayland",
                     {"--virtual", "--width", "1280", "--height", "800", "--no-lockscreen", "--socket", "wayland-kwin"},
                     {pathVariable(), "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "XDG_DATA_HOME=" + dataHome});
  return waitForSocket(server, "KWin");
}

pid_t startClipboardManager(const std::string& display) {
  const pid_t pid = spawn(findProgram("csd-clipboard"), {},
                          {pathVariable(), "DISPLAY=" + display, "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                           "HOME=" + std::filesystem::temp_directory_path().string()});
  const auto deadline = Clock::now() + startPatience;
  while (pid > 0 && Clock::now() < deadline) {
    if (ownsManagerSelection(display)) return pid;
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

void stopDisplay(DisplayServer& server) {
  stopProcess(server.pid);
  server.pid = -1;
  if (!server.runtimeDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(server.runtimeDir, ignored);
  }
}

void adoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> runningChildren(const std::string& name, const std::vector<pid_t>& parents) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(" + name + ")") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (std::find(parents.begin(), parents.end(), parent) != parents.end() && state != 'Z')
      children.push_back(std::stoi(number));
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
