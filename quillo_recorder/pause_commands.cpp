// `quillo-recorder pause [DURATION]`, `resume` and `status`.
#include "quillo_recorder/pause_commands.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "quillo_cli/cli.h"
#include "quillo_cli/store/new_row.h"
#include "quillo_recorder/display_lock.h"
#include "quillo_recorder/pause_file.h"
#include "quillo_recorder/recorder.h"

namespace {

// Seconds in `text`: a positive whole number with an optional s, m, h or d, as sleep(1) takes it;
// nullopt for anything else. A number too large for any clock is INT64_MAX, beyond every bound.
std::optional<int64_t> parseDuration(std::string_view text) {
  int64_t unit = 1;
  if (!text.empty()) {
    const char last = text.back();
    unit = last == 's' ? 1 : last == 'm' ? 60 : last == 'h' ? 3600 : last == 'd' ? 86400 : 0;
    if (unit) {
      text.remove_suffix(1);
    } else {
      unit = 1;
    }
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> count = parseInteger(text);
  int64_t seconds = INT64_MAX;
  if (count && __builtin_mul_overflow(*count, unit, &seconds)) seconds = INT64_MAX;
  if (count && *count == 0) return std::nullopt;
  return seconds;
}

// The pause file's path; ends the process when there is no session's runtime directory.
std::string pausePath() {
  const std::string path = pauseFilePath();
  if (path.empty())
    fail("quillo-recorder: XDG_RUNTIME_DIR is not set: the pause lives in the session's runtime directory");
  return path;
}

int64_t seconds() { return static_cast<int64_t>(time(nullptr)); }

int say(const std::string& text) {
  const std::string line = text + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

// Whether a recorder runs for the display of this session's variables: the one WAYLAND_DISPLAY
// names, or else DISPLAY, as a recorder tries them.
bool recorderRuns(const std::string& runtime) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  const bool hasWayland = wayland && *wayland, hasX11 = x11 && *x11;
  if (!hasWayland && !hasX11)
    fail("quillo-recorder: neither WAYLAND_DISPLAY nor DISPLAY is set: there is no display to ask about");
  for (const std::string& key : {hasWayland ? waylandDisplayKey(wayland) : "", hasX11 ? x11DisplayKey(x11) : ""}) {
    if (key.empty()) continue;
    std::string problem;
    const std::optional<bool> held = displayLockHeld(displayLockPath(runtime, key), problem);
    if (!held) fail("quillo-recorder: " + problem);
    if (*held) return true;
  }
  return false;
}

}  // namespace

int pauseCommand(int argc, char** argv) {
  if (argc > 1) fail("quillo-recorder: pause takes one duration at most");
  std::optional<int64_t> until;
  if (argc == 1) {
    const std::optional<int64_t> duration = parseDuration(argv[0]);
    if (!duration)
      fail("quillo-recorder: pause takes a duration such as 90 (seconds), 10m, 2h or 1d, not '" +
           std::string(argv[0]) + "'");
    if (*duration > kLongestPause)
      fail("quillo-recorder: pause lasts 7 days at most, not '" + std::string(argv[0]) + "'");
    // From the next whole second on, so that the pause lasts its whole duration at least.
    until = static_cast<int64_t>(std::ceil(now())) + *duration;
  }
  const std::string path = pausePath();
  if (const std::string problem = writePauseFile(path, until); !problem.empty()) fail("quillo-recorder: " + problem);
  return say(describePause(PauseState{true, until, ""}, seconds()));
}

int resumeCommand(int argc, char**) {
  if (argc > 0) fail("quillo-recorder: resume takes no argument");
  const std::string path = pausePath();
  if (const std::string problem = removePauseFile(path); !problem.empty()) fail("quillo-recorder: " + problem);
  return say("recording");
}

int statusCommand(int argc, char**) {
  if (argc > 0) fail("quillo-recorder: status takes no argument");
  const std::string path = pausePath();
  if (!recorderRuns(std::getenv("XDG_RUNTIME_DIR"))) return say("no quillo-recorder is running for this display");
  // What the recorder reads in the file, damaged or not, is what it does.
  const int64_t date = seconds();
  return say(describePause(readPauseFile(path, date), date));
}
