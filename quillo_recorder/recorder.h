// What the recorder's parts share: its options, a selection as read, and the hand-over from a
// watcher to the history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The options, set once at start-up.
struct Options {
  uint64_t maxSize = uint64_t{64} << 20;  // --max-size: larger text is not recorded, larger HTML or RTF left out
  int64_t maxEntries = 0;                 // --max-entries: the oldest rows beyond it are removed; 0 keeps all
  bool primary = false;                   // --primary: the primary selection is recorded too
};
extern Options options;

// One selection as it goes into the history: UTF-8 text and HTML, RTF bytes as they came, and the
// application it came from.
struct Capture {
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> rtf;
  std::string appName;
  std::string bundleID;
};

// The source recorded where the application cannot be known, as with Wayland's data-control.
inline constexpr std::string_view kUnknownAppName = "Clipboard";
inline constexpr std::string_view kUnknownBundleID = "cli.quillo.recorder";

// Writes one line to standard error, prefixed with the program's name. Never given the
// clipboard's contents.
void logLine(std::string_view message);

// Hands a new selection to the history; a locked database keeps it for a later retry.
void record(Capture capture);

// Milliseconds until the next retry of a selection kept back by a locked database, or -1 when
// none waits. Watchers use it as their poll timeout and call retryKept when it runs out.
int retryDelay();
void retryKept();

// The file descriptor that becomes readable when SIGTERM, SIGINT or SIGHUP arrives.
extern int stopFd;

// The history database's path, fixed at start-up.
extern std::string historyPath;

// Watch one display system until a stop signal (stopped) or the loss of the display
// (displayLost). When the display cannot be reached or lacks what the watcher needs, they return
// `unreachable` with the reason at once. One file per display system.
enum class Watch { stopped, displayLost, unreachable };
Watch watchWayland(std::string& reason);
Watch watchX11(std::string& reason);
