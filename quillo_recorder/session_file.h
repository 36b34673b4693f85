// The small files of the session's runtime directory through which the recorder's commands speak
// to a running recorder (the pause, the forget notice): where they are, written whole, and read
// without blocking and no further than a cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The file `name` in $XDG_RUNTIME_DIR, or "" when that is not set to an absolute path.
std::string sessionFilePath(std::string_view name);

// Writes `text` to `path` whole, mode 0600, through a temporary file renamed over it, so that a
// reader finds the old file or the new one, never a part. Returns why it could not, or "".
std::string writeSessionFile(const std::string& path, std::string_view text);

// What is at a session file's path: nothing (`present` false), its bytes, or why they cannot be
// taken (`problem`, a log line's clause). `tooLarge` says it holds more than the cap asked for.
struct SessionFile {
  bool present = false;
  std::string bytes;
  bool tooLarge = false;
  std::string problem;
};

// Reads the file at `path`, at most `mostBytes` of it, without blocking (a FIFO in its place opens
// at once) and without following a symbolic link; a symbolic link, a directory, a FIFO, a socket or
// a device is "it is not a regular file".
SessionFile readSessionFile(const std::string& path, size_t mostBytes);
