// The recorder's options: the table that the command line and the settings file share, the file's
// lines, and the options that SIGHUP brings into force between two selections.
#include "quillo_recorder/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "quillo_cli/cli.h"
#include "quillo_cli/store/new_row.h"
#include "quillo_cli/text.h"

namespace {

// A size with an optional K, M or G suffix (powers of 1024); nullopt for anything else.
std::optional<uint64_t> parseSize(std::string text) {
  int shift = 0;
  if (!text.empty()) {
    const char unit = text.back();
    shift = unit == 'K' || unit == 'k' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
    if (shift) text.pop_back();
  }
  const std::optional<int64_t> value = parseInteger(text);
  if (!value || *value < 1 || *value > (INT64_MAX >> shift) || text[0] == '+' || text[0] == '-') return std::nullopt;
  return static_cast<uint64_t>(*value) << shift;
}

// A flag's value in the settings file: true, yes or on; false, no or off; in any ASCII case.
std::optional<bool> parseSwitch(std::string_view value) {
  std::string word(value);
  for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  if (word == "true" || word == "yes" || word == "on") return true;
  if (word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

std::string applyMaxSize(Options& options, std::string_view value) {
  const std::optional<uint64_t> size = parseSize(std::string(value));
  if (!size) return "--max-size needs a positive number of bytes, with K, M or G if you like";
  options.maxSize = *size;
  return "";
}

std::string applyMaxEntries(Options& options, std::string_view value) {
  const std::optional<int64_t> count = parseInteger(value);
  if (!count || *count < 1) return "--max-entries needs a positive number";
  options.maxEntries = *count;
  return "";
}

std::string applyMaxAge(Options& options, std::string_view value) {
  const std::optional<int64_t> days = parseInteger(value);
  if (!days || *days < 1) return "--max-age needs a positive number of days";
  options.maxAge = *days;
  return "";
}

std::string applyPrimary(Options& options, std::string_view value) {
  const std::optional<bool> on = parseSwitch(value);
  if (!on) return "--primary needs true or false (or yes or no, on or off)";
  options.primary = *on;
  return "";
}

std::string applyNoKeep(Options& options, std::string_view value) {
  const std::optional<bool> on = parseSwitch(value);
  if (!on) return "--no-keep needs true or false (or yes or no, on or off)";
  options.keep = !*on;
  return "";
}

std::string applyIgnoreApp(Options& options, std::string_view value) {
  if (value.empty()) return "--ignore-app needs the name of an application";
  options.ignoreApps.emplace_back(value);
  return "";
}

constexpr OptionRule optionRules[] = {
    {"max-size", true, false, applyMaxSize}, {"max-entries", true, false, applyMaxEntries},
    {"max-age", true, false, applyMaxAge},   {"primary", false, false, applyPrimary},
    {"no-keep", false, false, applyNoKeep},  {"ignore-app", true, true, applyIgnoreApp},
};

// The blanks trimmed around a name and a value; a line's end may carry the carriage return of a
// file written on Windows.
constexpr std::string_view blanks = " \t\r\v\f";

std::string_view trimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A name from the file as a log line may show it: a control character, or one that a terminal
// shows as nothing or that turns the text around, as its code (a carriage return in a name must
// not start a line of its own on the terminal).
std::string shown(std::string_view name) {
  std::string text;
  for (size_t at = 0; at < name.size();) {
    char32_t c = 0;
    const size_t size = nextCodePoint(name.substr(at), c);
    const bool hidden = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfeff || (c >= 0x200b && c <= 0x200f) ||
                        (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
    if (hidden) {
      char code[16];
      snprintf(code, sizeof code, "\\u{%04X}", static_cast<unsigned>(c));
      text += code;
    } else {
      text.append(name.substr(at, size));
    }
    at += size;
  }
  return text;
}

// The problem of one line of the settings file, or "" when it is good (perhaps blank or a comment,
// when nothing is added to `given`).
std::string parseLine(std::string_view line, std::vector<Given>& given) {
  if (line.find('\0') != std::string_view::npos) return "a NUL byte";
  if (validUtf8Prefix(line) != line.size()) return "not UTF-8 text";
  const std::string_view text = trimBlanks(line);
  if (text.empty() || text.front() == '#') return "";
  const size_t equals = text.find('=');
  const std::string_view name = trimBlanks(text.substr(0, equals == std::string_view::npos ? 0 : equals));
  if (equals == std::string_view::npos || name.empty()) return "expected a name = value line";
  const OptionRule* rule = findOption(name);
  if (!rule) return "unknown option '" + shown(name) + "'";
  if (!rule->repeats && std::any_of(given.begin(), given.end(), [&](const Given& g) { return g.name == name; }))
    return "'" + std::string(name) + "' is given twice";
  const std::string_view value = trimBlanks(text.substr(equals + 1));
  Options scratch;
  if (std::string problem = rule->apply(scratch, value); !problem.empty()) return problem;
  given.push_back({std::string(name), std::string(value)});
  return "";
}

// Reads the file at `path` whole into `text`, at most kMostSettingsBytes of it, never waiting on
// what is no regular file. "" when read or missing (`found` then false), else the problem.
std::string readWhole(const std::string& path, std::string& text, bool& found) {
  found = false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? "" : std::string("cannot open it: ") + std::strerror(errno);
  found = true;
  struct stat file;
  std::string problem;
  if (fstat(fd, &file) != 0) {
    problem = std::string("cannot read it: ") + std::strerror(errno);
  } else if (!S_ISREG(file.st_mode)) {
    problem = "not a regular file";
  } else {
    // One byte more than the most it may hold tells a file that grew past it since.
    text.resize(kMostSettingsBytes + 1);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::string("cannot read it: ") + std::strerror(errno);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
    if (problem.empty() && done > kMostSettingsBytes)
      problem = "larger than " + std::to_string(kMostSettingsBytes >> 10) + " KiB";
  }
  close(fd);
  return problem;
}

// The long names of the options whose values differ, ", " between them; never a value, which may
// name an application the user keeps to themself.
// Whether --ignore-app names the same applications, as its match reads them: in any order and
// ASCII case, each once.
bool sameApplications(const Options& before, const Options& after) {
  const auto folded = [](const std::vector<std::string>& names) {
    std::set<std::string> set;
    for (std::string name : names) {
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      set.insert(std::move(name));
    }
    return set;
  };
  return folded(before.ignoreApps) == folded(after.ignoreApps);
}

std::string changedNames(const Options& before, const Options& after) {
  const std::pair<std::string_view, bool> changes[] = {
      {"max-size", before.maxSize != after.maxSize},       {"max-entries", before.maxEntries != after.maxEntries},
      {"max-age", before.maxAge != after.maxAge},          {"primary", before.primary != after.primary},
      {"no-keep", before.keep != after.keep},              {"ignore-app", !sameApplications(before, after)}};
  std::string names;
  for (const auto& [name, changed] : changes)
    if (changed) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

// Brings the options read again into force, between two selections.
void applyPending(Recorder& recorder) {
  Options options = std::move(*recorder.settings.pending);
  recorder.settings.pending.reset();
  // A new --max-age removes the older entries at once, as at start, then daily.
  if (options.maxAge > 0 && options.maxAge != recorder.options.maxAge) {
    recorder.expiry.next = Clock::now();
    recorder.expiry.nextDate = now();
  }
  // Nothing is put back while keeping is off (keepNewest asks), but the newest entry stays known:
  // turned on again, keeping puts it back when its owner goes.
  recorder.options = std::move(options);
}

}  // namespace

const OptionRule* findOption(std::string_view name) {
  for (const OptionRule& rule : optionRules)
    if (rule.name == name) return &rule;
  return nullptr;
}

std::string settingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/quillo/recorder.conf";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return "";
  return std::string(home) + "/.config/quillo/recorder.conf";
}

std::string parseSettings(std::string_view text, std::vector<Given>& given) {
  // A byte order mark, as some editors begin a UTF-8 file with, is no part of the first name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t number = 1;
  for (size_t start = 0; start <= text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (const std::string problem = parseLine(text.substr(start, end - start), given); !problem.empty())
      return std::to_string(number) + ": " + problem;
    start = end + 1;
  }
  return "";
}

std::string readSettings(const Settings& settings, Options& options, bool& found) {
  found = false;
  options = Options();
  std::vector<Given> fromFile;
  if (!settings.path.empty()) {
    std::string text;
    if (const std::string problem = readWhole(settings.path, text, found); !problem.empty())
      return settings.path + ": " + problem;
    if (const std::string problem = parseSettings(text, fromFile); !problem.empty())
      return settings.path + ":" + problem;
  }
  for (const Given& given : fromFile) {
    const OptionRule& rule = *findOption(given.name);
    const bool overridden = std::any_of(settings.commandLine.begin(), settings.commandLine.end(),
                                        [&](const Given& g) { return g.name == given.name; });
    if (rule.repeats || !overridden) rule.apply(options, given.value);
  }
  for (const Given& given : settings.commandLine) findOption(given.name)->apply(options, given.value);
  return "";
}

std::string reloadSettings(Recorder& recorder) {
  Options options;
  bool found = false;
  if (const std::string problem = readSettings(recorder.settings, options, found); !problem.empty())
    return problem + "; the settings in force stay";
  const std::string& path = recorder.settings.path;
  const std::string names =
      changedNames(recorder.settings.pending ? *recorder.settings.pending : recorder.options, options);
  recorder.settings.pending = std::move(options);
  if (!recorder.settings.reading) applyPending(recorder);
  return (path.empty() ? std::string("read the settings again: there is no settings file, with neither "
                                      "XDG_CONFIG_HOME nor HOME an absolute path")
          : found      ? "read the settings again from " + path
                       : "read the settings again: there is no " + path) +
         (names.empty() ? "; nothing changed" : "; changed: " + names);
}

SelectionRead::SelectionRead(Recorder& recorder) : recorder_(recorder) { recorder_.settings.reading = true; }

SelectionRead::~SelectionRead() {
  recorder_.settings.reading = false;
  if (recorder_.settings.pending) applyPending(recorder_);
}
