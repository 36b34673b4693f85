// From a process id to an application: desktop entries in the XDG data directories, else the
// process name.
#include "quillo_recorder/source_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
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

// What the lookup reads of a desktop entry: its [Desktop Entry] group's unlocalized Name,
// StartupWMClass, and NoDisplay. An entry without a Name, or Hidden (deleted, to desktops), has
// an empty name.
struct DesktopEntry {
  std::string name;
  std::string windowClass;
  bool noDisplay = false;
};

DesktopEntry parseEntry(const std::string& bytes) {
  std::istringstream lines(bytes);
  DesktopEntry entry;
  bool inEntry = false, hidden = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      if (inEntry) break;  // the groups after it (actions) have names of their own
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!inEntry || equals == std::string::npos) continue;
    const auto trimmed = [](std::string_view text) {
      const size_t first = text.find_first_not_of(' ');
      if (first == std::string_view::npos) return std::string();
      return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
    };
    const std::string key = trimmed(std::string_view(line).substr(0, equals));
    std::string value = trimmed(std::string_view(line).substr(equals + 1));
    if (key == "Name" && entry.name.empty()) entry.name = std::move(value);
    else if (key == "StartupWMClass") entry.windowClass = std::move(value);
    else if (key == "NoDisplay") entry.noDisplay = value == "true";
    else if (key == "Hidden") hidden = value == "true";
  }
  if (hidden) entry.name.clear();
  return entry;
}

DesktopEntry readEntry(const std::string& path) { return parseEntry(readFile(path)); }

// The unlocalized Name of a desktop entry file, or "".
std::string entryName(const std::string& path) { return readEntry(path).name; }

// The entry whose desktop file id is `id`, from the first applications directory that has a file
// of that id: one there that is hidden hides the others.
bool findEntry(const std::string& id, SourceApp& app) {
  if (id.empty() || id.find('/') != std::string::npos) return false;
  for (const std::string& directory : applicationDirectories()) {
    const std::string bytes = readFile(directory + id + ".desktop");
    if (bytes.empty()) continue;
    const std::string name = parseEntry(bytes).name;
    if (name.empty()) return false;
    app = {name, id};
    return true;
  }
  return false;
}

// ASCII case alone, whatever the locale: names are compared as the user typed them.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The entry whose StartupWMClass is `windowClass`, ignoring case; one shown in menus before one
// with NoDisplay. Each directory's first kMostEntries files are looked at, in name order, and an
// id already seen in a directory that comes first hides the same id further on.
bool findByWindowClass(std::string_view windowClass, SourceApp& app) {
  constexpr size_t kMostEntries = 4096;
  std::set<std::string> seen;
  std::optional<SourceApp> hiddenFromMenus;
  for (const std::string& directory : applicationDirectories()) {
    std::vector<std::string> files;
    if (DIR* listing = opendir(directory.c_str())) {
      while (const dirent* file = readdir(listing)) {
        const std::string_view name = file->d_name;
        if (name.size() > 8 && name.ends_with(".desktop")) files.emplace_back(name);
        if (files.size() == kMostEntries) break;
      }
      closedir(listing);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      const std::string id = file.substr(0, file.size() - 8);
      if (!seen.insert(id).second) continue;
      const DesktopEntry entry = readEntry(directory + file);
      if (entry.name.empty() || !sameIgnoringCase(entry.windowClass, windowClass)) continue;
      if (!entry.noDisplay) {
        app = {entry.name, id};
        return true;
      }
      if (!hiddenFromMenus) hiddenFromMenus = SourceApp{entry.name, id};
    }
  }
  if (hiddenFromMenus) app = *hiddenFromMenus;
  return hiddenFromMenus.has_value();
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

// The desktop entry of a window's application id, looked up once per id while the applications
// directories stay as they are; none for an empty id.
std::optional<SourceApp> entryOfAppId(std::string_view appId) {
  if (appId.empty()) return std::nullopt;
  static std::map<std::string, std::optional<SourceApp>, std::less<>> known;
  static std::string directoriesThen;
  std::string directoriesNow;
  for (const std::string& directory : applicationDirectories()) {
    struct stat info;
    directoriesNow += directory + '\0';
    if (stat(directory.c_str(), &info) == 0)
      directoriesNow += std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
    directoriesNow += '\0';
  }
  if (directoriesNow != directoriesThen || known.size() >= 256) {
    known.clear();
    directoriesThen = std::move(directoriesNow);
  }
  if (const auto found = known.find(appId); found != known.end()) return found->second;
  const std::string id(appId);
  std::string lowered = id;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SourceApp app;
  std::optional<SourceApp> entry;
  if (findEntry(id, app) || (lowered != id && findEntry(lowered, app)) || findByWindowClass(id, app)) entry = app;
  return known.emplace(id, entry).first->second;
}

// The application of process `pid`, the clues in this order: its launcher's hint or its systemd
// scope; the desktop entry of its window's class, then of its instance; the desktop entry of its
// process name, which `name()` gives only then; else that name.
template <class Name>
SourceApp applicationOf(pid_t pid, Name&& name, std::string_view instance, std::string_view windowClass) {
  SourceApp app;
  if (fromLauncherHint(pid, app) || fromSystemdUnit(pid, app)) return app;
  // An interpreter or a runtime (python3, java, electron) runs many applications, and a sandbox's
  // launcher starts them: the window's class tells them apart, as desktops match windows to entries.
  for (const std::string_view clue : {windowClass, instance})
    if (const std::optional<SourceApp> entry = entryOfAppId(clue)) return *entry;
  const std::string process = name();
  if (process.empty() || findEntry(process, app)) return app;
  return {process, process};
}

}  // namespace

SourceApp sourceOfProcess(pid_t pid) {
  if (pid <= 0) return {};
  return applicationOf(pid, [pid] { return processName(pid); }, "", "");
}

SelectionOwner selectionOwner(pid_t pid, std::string_view instance, std::string_view windowClass) {
  if (pid <= 0) return {};
  const std::string name = processName(pid);
  auto isOneOf = [&name](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (isOneOf({"mutter", "gnome-shell", "kwin_wayland", "kwin_x11", "Xwayland"}))
    return {{}, OwnerKind::displayBridge, ""};
  return {applicationOf(pid, [&name] { return name; }, instance, windowClass),
          isOneOf({"xclip", "xsel", "wl-copy"}) ? OwnerKind::clipboardTool : OwnerKind::application, name};
}

bool anyClue(const AppClues& clues) {
  return !clues.app.name.empty() || !clues.app.id.empty() || !clues.process.empty() || !clues.instance.empty() ||
         !clues.windowClass.empty() || !clues.appId.empty() || !clues.tool.empty();
}

bool goesBy(const AppClues& clues, std::string_view name) {
  if (name.empty()) return false;
  const std::string_view suffix = ".desktop";
  // A desktop file's id is also written with the file's extension.
  if (name.size() > suffix.size() && sameIgnoringCase(name.substr(name.size() - suffix.size()), suffix) &&
      sameIgnoringCase(name.substr(0, name.size() - suffix.size()), clues.app.id))
    return true;
  for (const std::string* clue : {&clues.app.name, &clues.app.id, &clues.process, &clues.instance, &clues.windowClass,
                                  &clues.appId, &clues.tool})
    if (sameIgnoringCase(*clue, name)) return true;
  return false;
}

SourceApp sourceOfAppId(std::string_view appId) {
  if (appId.empty()) return {};
  return entryOfAppId(appId).value_or(SourceApp{std::string(appId), std::string(appId)});
}
