// The running recorder's pause: the pause file followed, and a timed pause ended at its end.
#include "quillo_recorder/pause.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "quillo_cli/store/new_row.h"
#include "quillo_recorder/control.h"
#include "quillo_recorder/pause_file.h"
#include "quillo_recorder/recorder.h"

namespace {

// The timer counts no time the machine spends suspended, so a timed pause also looks at the date
// this often: a pause that ended during a suspend ends soon after it.
constexpr auto dateCheck = std::chrono::minutes(1);

bool due(const Paused& paused) {
  return paused.on && paused.until && (Clock::now() >= paused.ends || now() >= static_cast<double>(*paused.until));
}

// Ends a timed pause whose end has come.
void endWhenDue(Recorder& recorder) {
  if (!due(recorder.paused)) return;
  recorder.paused = Paused{};
  logLine("recording again");
}

}  // namespace

void followPause(Recorder& recorder) {
  const std::string path = pauseFilePath();
  if (path.empty()) return;
  const double date = now();
  const PauseState state = readPauseFile(path, static_cast<int64_t>(std::floor(date)));
  Paused& paused = recorder.paused;
  const bool was = paused.on;
  std::string line;
  if (state.paused) {
    line = describePause(state, static_cast<int64_t>(std::floor(date)));
  } else if (!state.problem.empty()) {
    line = "ignoring the pause file " + path + ": " + state.problem + (was ? "; recording again" : "; recording");
  } else if (was) {
    line = "recording again";
  }
  paused.on = state.paused;
  paused.until = state.until;
  if (state.until)
    paused.ends = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(*state.until) - date));
  // Only a change is said: the same pause written again, or the same damage seen again, is not.
  if (line != paused.said && !line.empty()) logLine(line);
  paused.said = state.paused || !state.problem.empty() ? line : "";
}

bool pausedNow(Recorder& recorder) {
  takeFileChanges(recorder);
  endWhenDue(recorder);
  return recorder.paused.on;
}

int64_t pauseDelay(const Recorder& recorder) {
  const Paused& paused = recorder.paused;
  if (!paused.on || !paused.until) return -1;
  if (due(paused)) return 0;
  // Rounded up, so that the timer never runs out before the pause ends.
  const auto left = std::min<Clock::duration>(paused.ends - Clock::now(), dateCheck);
  return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}
