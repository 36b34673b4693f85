// From a process id to an application: desktop entries in the XDG data directories, else the
// process name.
#include "quillo_recorder/source_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "quillo_cli/store/location.h"

namespace {

// At most `cap` bytes of a regular file, or "". Other processes name these files: a FIFO, a device
// or an endless file must neither block the recorder nor fill its memory.
std::string readFile(const std::string& path, size_t cap = 64 << 10) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string bytes;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    bytes.resize(cap);
    size_t done = 0;
    for (ssize_t n; done < cap && (n = read(fd, bytes.data() + done, cap - done)) > 0;) done += static_cast<size_t>(n);
    bytes.resize(done);
  }
  close(fd);
  return bytes;
}

// The applications directories, most important first: $XDG_DATA_HOME, then $XDG_DATA_DIRS.
std::vector<std::string> applicationDirectories() {
  std::vector<std::string> directories;
  const char* home = std::getenv("XDG_DATA_HOME");
  directories.push_back((home && home[0] == '/' ? std::string(home) : homeDirectory() + "/.local/share") +
                        "/applications/");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::istringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty() && dir[0] == '/') directories.push_back(dir + "/applications/");
  return directories;
}

// The unlocalized Name of a desktop entry file, or "".
std::string entryName(const std::string& path) {
  std::istringstream lines(readFile(path));
  bool inEntry = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') inEntry = line == "[Desktop Entry]";
    else if (inEntry && line.starts_with("Name=")) return line.substr(5);
  }
  return "";
}

bool findEntry(const std::string& id, SourceApp& app) {
  if (id.empty() || id.find('/') != std::string::npos) return false;
  for (const std::string& directory : applicationDirectories()) {
    const std::string name = entryName(directory + id + ".desktop");
    if (!name.empty()) {
      app = {name, id};
      return true;
    }
  }
  return false;
}

// The desktop file id of a path below an applications directory: "kde4/foo.desktop" is "kde4-foo".
std::string idOfPath(const std::string& path) {
  std::string id = path;
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  const size_t below = id.rfind("/applications/");
  id = below == std::string::npos ? id.substr(id.rfind('/') + 1) : id.substr(below + 14);
  for (char& c : id)
    if (c == '/') c = '-';
  return id;
}

// GLib's launchers leave the desktop file's path in the environment of what they start, and the
// PID they started beside it. Everything that process starts inherits both, so the path names
// the owner only when the PID is the owner's own.
bool fromLauncherHint(pid_t pid, SourceApp& app) {
  const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  std::string path, launched;
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    const std::string_view variable(environment.data() + start, end - start);
    for (auto [key, value] : {std::pair{std::string_view("GIO_LAUNCHED_DESKTOP_FILE="), &path},
                              std::pair{std::string_view("GIO_LAUNCHED_DESKTOP_FILE_PID="), &launched}})
      if (variable.starts_with(key)) *value = variable.substr(key.size());
    start = end + 1;
  }
  if (path.empty() || launched != std::to_string(pid)) return false;
  const std::string name = entryName(path);
  if (name.empty()) return false;
  app = {name, idOfPath(path)};
  return true;
}

// Desktops that start applications in systemd units name them app[-<launcher>]-<id>-<random>.scope
// or app[-<launcher>]-<id>[@<random>].service, with "-" in the id escaped as \x2d.
bool fromSystemdUnit(pid_t pid, SourceApp& app) {
  const std::string cgroup = readFile("/proc/" + std::to_string(pid) + "/cgroup", 4096);
  const size_t lineEnd = cgroup.find('\n');
  std::string unit = cgroup.substr(0, lineEnd);
  unit = unit.substr(unit.rfind('/') + 1);
  if (!unit.starts_with("app-")) return false;
  unit = unit.substr(4);
  if (unit.ends_with(".scope")) {
    unit.resize(unit.size() - 6);
    unit = unit.substr(0, unit.rfind('-'));
  } else if (unit.ends_with(".service")) {
    unit.resize(unit.size() - 8);
    unit = unit.substr(0, unit.find('@'));
  } else {
    return false;
  }
  const auto unescape = [](std::string_view text) {
    std::string plain;
    for (size_t at = 0; at < text.size(); ++at) {
      if (text.substr(at, 4) == "\\x2d") {
        plain += '-';
        at += 3;
      } else {
        plain += text[at];
      }
    }
    return plain;
  };
  if (findEntry(unescape(unit), app)) return true;
  const size_t dash = unit.find('-');  // the launcher's name comes first where there is one
  return dash != std::string::npos && findEntry(unescape(unit.substr(dash + 1)), app);
}

std::string processName(pid_t pid) {
  std::string name = readFile("/proc/" + std::to_string(pid) + "/comm", 64);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  // The kernel keeps 15 bytes of the name; the program's file name has it whole.
  char exe[4096];
  const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (name.size() == 15 && length > 0) {
    std::string file(exe, static_cast<size_t>(length));
    file = file.substr(file.rfind('/') + 1);
    if (file.starts_with(name)) name = file;
  }
  return name;
}

}  // namespace

SourceApp sourceOfProcess(pid_t pid) {
  SourceApp app;
  if (pid <= 0) return app;
  if (fromLauncherHint(pid, app) || fromSystemdUnit(pid, app)) return app;
  const std::string name = processName(pid);
  if (name.empty() || findEntry(name, app)) return app;
  return {name, name};
}
