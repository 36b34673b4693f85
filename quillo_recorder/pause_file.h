// The pause file, quillo-recorder.pause in $XDG_RUNTIME_DIR: one for the user's session, so that a
// pause outlives a restart of the recorder and ends with the session. Where it is, how it is read
// and written, and how a pause is said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The pause file's name in its directory.
inline constexpr std::string_view kPauseFileName = "quillo-recorder.pause";

// The longest timed pause: a longer one is a mistake, and "until resumed" is there for it.
inline constexpr int64_t kLongestPause = 7 * 24 * 3600;

// What the pause file says. `problem` says why a file that is there holds no pause that can be
// read ("" when it does, or when there is none): then the recorder records.
struct PauseState {
  bool paused = false;
  std::optional<int64_t> until;  // when the pause ends, in seconds since 1970 UTC; none: until resumed
  std::string problem;
};

// The pause file's path, or "" when XDG_RUNTIME_DIR is not set to an absolute path.
std::string pauseFilePath();

// Reads the pause file at `path` at the time `now` (seconds since 1970 UTC), without blocking and
// without following a symbolic link. No file, or a timed pause that has ended, is no pause; a file
// that is not a regular one, holds anything but a pause or one that ends more than kLongestPause
// from `now`, is none either, and says why.
PauseState readPauseFile(const std::string& path, int64_t now);

// Writes the pause `until` (none: until resumed) to `path` whole, mode 0600, through a temporary
// file renamed over it, so that a reader never sees half of it. Returns why it could not, or "".
std::string writePauseFile(const std::string& path, std::optional<int64_t> until);

// Removes the pause file at `path`; returns why it could not, or "". A file that is not there, or
// is a directory (which reads as no pause), is left as it is.
std::string removePauseFile(const std::string& path);

// "paused until 14:05:07" in local time (the date before it when that is not the day of `now`),
// "paused until resumed", or "recording" when `state` is no pause.
std::string describePause(const PauseState& state, int64_t now);
