// The pause file: "until resumed" or "until <seconds since 1970 UTC>", one line, and nothing else.
#include "quillo_recorder/pause_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "quillo_cli/cli.h"
#include "quillo_recorder/session_file.h"

namespace {

// More than any pause takes, and little enough to read at once.
constexpr size_t mostBytes = 64;

constexpr std::string_view untilResumed = "until resumed";
constexpr std::string_view untilPrefix = "until ";

constexpr std::string_view notAPause = "it holds no pause that quillo-recorder can read";
constexpr std::string_view tooFar = "it holds a pause that ends more than 7 days from now";

PauseState problem(std::string_view why) { return PauseState{false, std::nullopt, std::string(why)}; }

// The pause that `text` says at `now`, the line feed at its end left out.
PauseState parsePause(std::string_view text, int64_t now) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text == untilResumed) return PauseState{true, std::nullopt, ""};
  if (!text.starts_with(untilPrefix)) return problem(notAPause);
  text.remove_prefix(untilPrefix.size());
  const std::optional<int64_t> until = parseInteger(text);
  if (!until || *until < 1 || text[0] == '+' || text[0] == '-') return problem(notAPause);
  if (*until <= now) return {};
  // No pause command wrote it (or the clock went back a long way since): no pause lasts so long.
  // One second more is a longest pause asked for late in a second, which starts at the next one.
  if (*until - now > kLongestPause + 1) return problem(tooFar);
  return PauseState{true, until, ""};
}

}  // namespace

std::string pauseFilePath() { return sessionFilePath(kPauseFileName); }

PauseState readPauseFile(const std::string& path, int64_t now) {
  const SessionFile file = readSessionFile(path, mostBytes);
  if (!file.present) return {};
  if (!file.problem.empty()) return problem(file.problem);
  if (file.tooLarge) return problem(notAPause);
  return parsePause(file.bytes, now);
}

std::string writePauseFile(const std::string& path, std::optional<int64_t> until) {
  const std::string line =
      (until ? std::string(untilPrefix) + std::to_string(*until) : std::string(untilResumed)) + "\n";
  return writeSessionFile(path, line);
}

std::string removePauseFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT || errno == EISDIR) return "";
  return "cannot remove " + path + ": " + std::strerror(errno);
}

std::string describePause(const PauseState& state, int64_t now) {
  if (!state.paused) return "recording";
  if (!state.until) return "paused until resumed";
  const time_t end = static_cast<time_t>(*state.until), today = static_cast<time_t>(now);
  struct tm endLocal, nowLocal;
  char when[32] = "";
  if (localtime_r(&end, &endLocal) && localtime_r(&today, &nowLocal)) {
    const bool sameDay = endLocal.tm_year == nowLocal.tm_year && endLocal.tm_yday == nowLocal.tm_yday;
    strftime(when, sizeof when, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &endLocal);
  }
  return "paused until " + std::string(when);
}
