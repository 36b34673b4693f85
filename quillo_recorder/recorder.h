// What the recorder's parts share: its options, a selection as read, the state handed from main()
// to the watchers, and the hand-over from a watcher to the history.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo_recorder/keeper.h"

// The options, from the command line and the settings file (settings.h), read at start-up and
// again on SIGHUP.
struct Options {
  uint64_t maxSize = uint64_t{64} << 20;  // --max-size: larger text is not recorded, larger HTML or RTF left out
  int64_t maxEntries = 0;                 // --max-entries: the oldest rows beyond it are removed; 0 keeps all
  int64_t maxAge = 0;                     // --max-age: rows older than this many days are removed; 0 keeps all
  bool primary = false;                   // --primary: the primary selection is recorded too
  bool keep = true;                       // off with --no-keep: no keeping the clipboard alive
  std::vector<std::string> ignoreApps;    // --ignore-app, each time given: applications never recorded
};

// One selection as it goes into the history: UTF-8 text and HTML, RTF bytes as they came, and the
// application it came from.
struct Capture {
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> rtf;
  std::string appName;
  std::string bundleID;
  std::string selection;  // which selection it was ("clipboard", "primary selection"), for log lines
  double date = 0;        // when it was handed to the history, set by record()
  // Tells this selection from every other of its kind, for keeping the clipboard alive: the
  // watcher's own number (X11: the selection's timestamp; Wayland: a count of selections).
  uint64_t token = 0;
  // The names its owner offered, in order: a desktop's keeper that offered them is told on the
  // clipboard again by them when the whole entry goes back over its selection.
  std::vector<std::string> offered;
  // The desktop itself took the clipboard with it (SelectionReader::desktopsOwn), as its keeper
  // does; asked only while the newest entry's owner has just gone away.
  bool byTheDesktop = false;
};

// The bytes a capture holds in its text, HTML and RTF.
inline uint64_t bytesOf(const Capture& capture) {
  return capture.text.size() + (capture.html ? capture.html->size() : 0) + (capture.rtf ? capture.rtf->size() : 0);
}

using Clock = std::chrono::steady_clock;

// How long an owner has for one form: 2 s, and one more second for each MiB it has sent, so that
// a dripping or silent owner costs at most 2 s while a large text at any usable pace arrives
// whole. Every read of every form on either display system ends by this deadline.
inline constexpr auto formPatience = std::chrono::seconds(2);
inline Clock::time_point formDeadline(Clock::time_point start, size_t received) {
  return start + formPatience + std::chrono::milliseconds(received / 1024 * 1000 / 1024);
}

// The recorder's two memory thresholds. Both are 1 MiB, and they are not one rule: one is how
// the allocator treats a large block, the other how much of an entry the keeper may hold.
//
// A block this large (a selection, a form, a row SQLite reads) is a mapping of its own, given back
// to the system as soon as it is freed; after an entry this large is written, the heap's free
// pages go back too.
inline constexpr size_t kLargeBlock = size_t{1} << 20;
// The most of an entry's forms, in all, that the recorder holds in memory for the kept server.
inline constexpr size_t kHeldBytes = size_t{1} << 20;

// The source recorded where the application cannot be known, as with Wayland's data-control.
inline constexpr std::string_view kUnknownAppName = "Clipboard";
inline constexpr std::string_view kUnknownBundleID = "cli.quillo.recorder";

// A row to remove for good, held up by a locked history, and the reason its one line gives.
struct Forgetting {
  std::string id;
  std::string why;
};

// Selections handed to the history and not written yet, oldest first: they wait in memory while
// the history stays locked. So do the rows to forget.
struct Waiting {
  std::deque<Capture> captures;
  std::vector<Forgetting> forgetting;
  uint64_t bytes = 0;  // the bytes they hold
  Clock::time_point nextRetry;
  bool lockLogged = false;  // the line that says the history is locked has been written
};

// The clipboard's selection last handed to the history: its token, and its row once written (or
// the newest row it was the same as).
struct Latest {
  uint64_t token = 0;
  std::string id;
};

// When the rows older than --max-age are next removed: at start, then at least once a day, by a
// write that comes due or else by the watcher's timer. A removal that finds more rows than one step
// takes goes on in steps soon after, and is said once it is done.
struct Expiry {
  Clock::time_point next;
  double nextDate = 0;  // the same in seconds since 1970 UTC, for the time spent suspended
  int64_t removed = 0;  // the rows removed so far by a removal still going on in steps
  int64_t days = 0;     // the --max-age they were older than
};

// Rows beyond --max-entries that a write left (it removes a bounded number), removed in steps from
// the watcher's timer until none is left; never the row `keptId`, the one that write wrote.
struct Pruning {
  bool pending = false;
  std::string keptId;
  Clock::time_point next;  // the next step; later while the history is locked
};

// One option as the command line or the settings file gave it: its long name without the dashes,
// and its value ("true" for a flag on the command line).
struct Given {
  std::string name;
  std::string value;
};

// Where the options come from, kept to read the settings file again on SIGHUP: the file (its path
// fixed at start; empty without a home) and the command line's options, which win over the file's.
// Settings read again while a selection is read wait as `pending` until that read ends.
struct Settings {
  std::string path;
  std::vector<Given> commandLine;
  bool reading = false;  // a selection is being read
  std::optional<Options> pending;
};

// The displays this recorder claimed, and whether the recorder that held the last one before it
// ran out of memory while it read a selection (it left a mark in the lock).
struct Claims {
  std::vector<std::string> keys;
  bool endedReading = false;
};

// The pause the recorder follows (pause.h), as the pause file said it when last read.
struct Paused {
  bool on = false;
  std::optional<int64_t> until;  // its end, in seconds since 1970 UTC; none: until resumed
  Clock::time_point ends;        // the same by the watchers' clock
  std::string said;              // the line that said it, so that the same pause read again says nothing
};

// What a forget the recorder followed still asks of it: whether the keeper's newest entry is still
// in the history, asked again from the watchers' timer while the history is locked. Until it is
// known, the keeper puts nothing back.
struct Forgot {
  bool checkNewest = false;
  Clock::time_point nextCheck;
  bool lockSaid = false;  // the line that says the history is locked for the check has been written
};

// The recorder's state: made in main() and handed to the watcher, which hands it on to the
// history and the keeper. Nothing of it is program-wide.
struct Recorder {
  Options options;
  std::string historyPath;  // the history database's path, fixed at start-up
  int controlFd = -1;       // readable when something comes for takeControl (control.h) to take in
  bool stopping = false;    // a stop signal came: the watchers end
  Settings settings;
  Waiting waiting;
  std::optional<Latest> latest;
  Expiry expiry;
  Pruning pruning;
  Keeper keeper;
  Claims claims;
  Paused paused;
  Forgot forgot;
  bool untoldSaid = false;  // the line that --ignore-app cannot tell a selection's application was written
  // The clipboard's selection last left out for whose or what it is (--ignore-app, a password
  // manager's hint, the pause), and the process of its application (0 when none was told), until
  // the next clipboard selection: a desktop's keeper may offer it again once that application quit.
  struct Withheld {
    uint64_t token = 0;
    pid_t pid = 0;
    bool ownerGone = false;     // its owner went away, as the display system told (ownerWentAway)
    bool byTheDesktop = false;  // the desktop owned it (GNOME's bridge carrying a Wayland copy)
  };
  std::optional<Withheld> withheld;
};

// Writes one line to standard error, prefixed with the program's name. Never given the
// clipboard's contents.
void logLine(std::string_view message);

// Writes the line `message` `count` times over, in as few writes as it can.
void logLines(std::string_view message, size_t count);

// Hands a new selection to the history at once; when the history is locked it waits in memory
// (no more than --max-size bytes of waiting selections, the newest always) for a retry. Never
// blocks for longer than a few milliseconds.
void record(Recorder& recorder, Capture capture);

// Removes the clipboard's selection `token` from the history for good, when it is still the newest
// handed to it: a selection still waiting in memory is never written, a row is removed with forget's
// secure deletion (from the retry timer while the history is locked), and the keeper lets go of it.
// Once it is gone, one line says so with `why`. False, and nothing changed, for any other token.
bool forgetNewest(Recorder& recorder, uint64_t token, const std::string& why);

// Follows the notice that forget left (forget_notice.h). After --all, the selections waiting in
// memory that were handed to the history before it began are left out, and after --matching those
// of them that its query finds, with one line each; after forget N... they stay, being in no
// numbering. The keeper then lets go of its newest entry when that was one of them or its row is
// gone (a locked history is asked again from the watchers' timer). An odd notice gets one line.
void followForget(Recorder& recorder);

// Milliseconds until the next retry of a selection kept back by a locked database, the next
// removal of the rows older than --max-age or beyond --max-entries, the next look for a forgotten
// newest entry or the end of a timed pause, or -1 when none is due. Watchers use it as their poll
// timeout and call retryKept when it runs out.
int retryDelay(const Recorder& recorder);
void retryKept(Recorder& recorder);

// Claims the display `name` for this recorder, through a lock in $XDG_RUNTIME_DIR held until the
// process ends; false (with one log line) when another recorder already records it. `key` says
// what the display is, the same however its variable spells it (see displayKey in each watcher);
// a display this process has claimed before is claimed still.
bool claimDisplay(Recorder& recorder, const std::string& key, const std::string& name);

// True, once, when the recorder that held the display before this one ran out of memory while it
// read a selection: the selections there at start are then left out (one line each), not read.
bool takeEndedReading(Recorder& recorder);

// Watch one display system until a stop signal (stopped) or the loss of the display
// (displayLost). When the display cannot be reached or lacks what the watcher needs, they return
// `unreachable` with the reason at once; `claimed` when another recorder already records it. One
// file per display system.
enum class Watch { stopped, displayLost, unreachable, claimed };
Watch watchWayland(Recorder& recorder, std::string& reason);
Watch watchX11(Recorder& recorder, std::string& reason);

// What a display is, for its lock (claimDisplay), the same however its variable spells it: the
// Wayland display `name` (WAYLAND_DISPLAY) and the X display `display` (DISPLAY). One rule each,
// in its watcher's file.
std::string waylandDisplayKey(const std::string& name);
std::string x11DisplayKey(const char* display);
