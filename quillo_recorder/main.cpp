// quillo-recorder: records every new clipboard selection, with its HTML and RTF forms, into the
// history that quillo-cli reads.
#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quillo_cli/cli.h"
#include "quillo_cli/store/items.h"
#include "quillo_cli/store/location.h"
#include "quillo_cli/store/new_row.h"
#include "quillo_cli/store/store.h"
#include "quillo_recorder/capture.h"
#include "quillo_recorder/control.h"
#include "quillo_recorder/display_lock.h"
#include "quillo_recorder/forget.h"
#include "quillo_recorder/forget_notice.h"
#include "quillo_recorder/history.h"
#include "quillo_recorder/keeper.h"
#include "quillo_recorder/pause.h"
#include "quillo_recorder/pause_commands.h"
#include "quillo_recorder/recorder.h"
#include "quillo_recorder/settings.h"


namespace {

constexpr std::string_view usage =
    "quillo-recorder - records the clipboard into Quillo's history\n"
    "\n"
    "USAGE\n"
    "  quillo-recorder [--max-size <bytes>] [--max-entries <n>] [--max-age <days>]\n"
    "                  [--primary] [--no-keep] [--ignore-app <name>]...\n"
    "  quillo-recorder forget <n>... | --matching <query> | --all\n"
    "  quillo-recorder pause [<duration>]\n"
    "  quillo-recorder resume\n"
    "  quillo-recorder status\n"
    "\n"
    "OPTIONS\n"
    "  --max-size <bytes>  record no text larger than this, keep no larger HTML or\n"
    "                      RTF; a number with an optional K, M or G suffix\n"
    "                      (default 64M)\n"
    "  --max-entries <n>   remove the oldest entries beyond n (default: keep every\n"
    "                      entry)\n"
    "  --max-age <days>    remove entries older than this many days, at start and\n"
    "                      then at least once a day (default: keep every entry)\n"
    "  --primary           record the primary selection too\n"
    "  --no-keep           leave the clipboard empty when the application that owns\n"
    "                      it quits (by default the newest entry is put back, and\n"
    "                      the recorder takes the clipboard hand-over of\n"
    "                      applications that quit)\n"
    "  --ignore-app <name> neither record nor put back what this application\n"
    "                      copies: its desktop entry id, name, process name, X11\n"
    "                      WM_CLASS or Wayland app id, ignoring case; once for each\n"
    "                      application\n"
    "  --help              show this text\n"
    "\n"
    "SETTINGS\n"
    "  The settings file, $XDG_CONFIG_HOME/quillo/recorder.conf or else\n"
    "  ~/.config/quillo/recorder.conf, holds one option a line as \"name = value\",\n"
    "  named without the dashes: max-size = 1M, primary = true, one\n"
    "  ignore-app = <name> line for each application; # starts a comment line.\n"
    "  Options on the command line win over it. It is read at start, and again on\n"
    "  SIGHUP (systemctl --user reload quillo-recorder).\n"
    "\n"
    "FORGET\n"
    "  forget <n>...             remove the entries that quillo-cli history numbers\n"
    "                            n (1 is the newest)\n"
    "  forget --matching <query> remove every entry that quillo-cli search <query>\n"
    "                            finds\n"
    "  forget --all              empty the history\n"
    "  It says how many entries it removed and leaves no copy of their text in the\n"
    "  history's files; it works whether the recorder runs or not.\n"
    "\n"
    "PAUSE\n"
    "  pause [<duration>]  record nothing, and keep nothing new, until resumed or\n"
    "                      for the duration: a whole number of seconds, or with s,\n"
    "                      m, h or d (pause 10m); a pause outlives a restart of the\n"
    "                      recorder, not the session\n"
    "  resume              record again\n"
    "  status              say whether the recorder of this display records or is\n"
    "                      paused, and until when\n"
    "\n"
    "A lost Wayland display is connected to again; the recorder ends with status 1\n"
    "when no attempt begun within 5 s of the loss reaches it (10 s at most).\n";

// A locked history never holds up the watching: each write waits at most a few milliseconds for
// the lock, and what it could not write waits in memory for the next try from the watcher's timer.
constexpr int busyMilliseconds = 20;
constexpr auto retryInterval = std::chrono::milliseconds(250);
// When the recorder is stopped, what still waits gets one last, longer try.
constexpr int lastBusyMilliseconds = 2000;
// Rows older than --max-age go at start and then at least this often; a history locked then is
// tried again as a kept selection would be, with the writes' short wait, so that the watching
// goes on meanwhile.
constexpr auto expiryInterval = std::chrono::hours(24);
// What one write, or one step, left beyond --max-entries or --max-age goes in steps this far
// apart, each a few milliseconds long, so that the watching goes on between them.
constexpr auto stepInterval = std::chrono::milliseconds(50);
// The timer counts no time the machine spends suspended, so an idle recorder also looks at the
// date this often: a day gone by in sleep counts too.
constexpr auto expiryCheck = std::chrono::hours(1);

// The lock of the display claimed last. The one value outside the recorder's state: the handler
// of a failed allocation, which takes no argument, marks it.
int claimFd = -1;

// "of the clipboard (12 bytes, copied at 14:03:07)": which selection, never what it holds.
std::string describe(const Capture& capture) {
  char when[16] = "";
  const time_t seconds = static_cast<time_t>(capture.date);
  struct tm local;
  if (localtime_r(&seconds, &local)) strftime(when, sizeof when, "%H:%M:%S", &local);
  return "of the " + (capture.selection.empty() ? std::string("clipboard") : capture.selection) + " (" +
         std::to_string(bytesOf(capture)) + " bytes, copied at " + when + ")";
}

void dropOldest(Waiting& waiting, const std::string& why) {
  logLine("left out a selection " + describe(waiting.captures.front()) + ": " + why);
  waiting.bytes -= bytesOf(waiting.captures.front());
  waiting.captures.pop_front();
}

// Milliseconds until the kept selections and rows to forget are tried again (0 once due), or -1
// when none waits.
int64_t keptDelay(const Waiting& waiting) {
  if (waiting.captures.empty() && waiting.forgetting.empty()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.nextRetry - Clock::now()).count();
  return std::max<int64_t>(0, left);
}

bool expiryDue(const Recorder& recorder) {
  return recorder.options.maxAge > 0 && (Clock::now() >= recorder.expiry.next || now() >= recorder.expiry.nextDate);
}

void scheduleExpiry(Expiry& expiry, Clock::duration after) {
  expiry.next = Clock::now() + after;
  expiry.nextDate = now() + std::chrono::duration<double>(after).count();
}

// The date before which rows are older than --max-age.
double expiryCutoff(const Options& options) { return now() - static_cast<double>(options.maxAge) * 86400; }

// "older than 30 days"
std::string olderThan(int64_t days) {
  return "older than " + std::to_string(days) + (days == 1 ? " day" : " days");
}

// One line when rows were removed for their age, none when there were none: how many, never which.
void logExpired(int64_t days, int64_t removed) {
  if (removed <= 0) return;
  logLine("removed " + std::to_string(removed) + (removed == 1 ? " entry " : " entries ") + olderThan(days));
}

// Whether --max-age changed (or went) on SIGHUP while its removal went on in steps.
bool expiryChanged(const Recorder& recorder) {
  return recorder.expiry.removed > 0 && recorder.expiry.days != recorder.options.maxAge;
}

// Says what such a removal took before the change, since those rows were older than the age it had.
void sayChangedExpiry(Recorder& recorder) {
  if (expiryChanged(recorder)) logExpired(recorder.expiry.days, std::exchange(recorder.expiry.removed, 0));
}

// Counts the rows that a removal for --max-age took; while some may be left the next step comes
// soon, and once none is, one line says how many went in all.
void noteExpired(Recorder& recorder, int64_t removed, bool more) {
  sayChangedExpiry(recorder);
  recorder.expiry.removed += removed;
  recorder.expiry.days = recorder.options.maxAge;
  if (more) {
    scheduleExpiry(recorder.expiry, stepInterval);
    return;
  }
  scheduleExpiry(recorder.expiry, expiryInterval);
  logExpired(recorder.options.maxAge, std::exchange(recorder.expiry.removed, 0));
}

// Removes the rows older than --max-age on their own, a step at a time, as at start and when no
// write came due.
void expire(Recorder& recorder) {
  int64_t removed = 0;
  bool more = false;
  std::string problem;
  const Expired expired =
      expireHistory(recorder.historyPath, expiryCutoff(recorder.options), busyMilliseconds, removed, more, problem);
  if (expired == Expired::locked) {
    scheduleExpiry(recorder.expiry, retryInterval);
    return;
  }
  if (expired == Expired::failed)
    logLine("could not remove the entries " + olderThan(recorder.options.maxAge) + ": " + problem);
  noteExpired(recorder, removed, more);
}

// Whether the next step beyond --max-entries is due.
bool pruneDue(const Recorder& recorder) {
  return recorder.pruning.pending && Clock::now() >= recorder.pruning.next;
}

// Removes the next step of the rows that a write left beyond --max-entries.
void prune(Recorder& recorder) {
  Pruning& pruning = recorder.pruning;
  bool more = false;
  std::string problem;
  const Expired pruned =
      pruneHistory(recorder.historyPath, pruning.keptId, recorder.options.maxEntries, busyMilliseconds, more, problem);
  if (pruned == Expired::locked) {
    pruning.next = Clock::now() + retryInterval;
    return;
  }
  if (pruned == Expired::failed)
    logLine("could not remove the entries beyond the newest " + std::to_string(recorder.options.maxEntries) + ": " +
            problem);
  pruning.pending = more;
  pruning.next = Clock::now() + stepInterval;
}

// Asks the history whether the keeper's newest entry is still in it, and lets go of it when it is
// not: a forget removed it. A history locked now is asked again from the watchers' timer.
void checkNewest(Recorder& recorder) {
  Forgot& forgot = recorder.forgot;
  forgot.checkNewest = false;
  const std::optional<Newest>& newest = recorder.keeper.newest;
  // A selection not written yet came after the forget, or followForget took it out.
  if (!newest || newest->id.empty()) return;
  const StoreResult found = findEntry(recorder.historyPath, newest->id, busyMilliseconds);
  if (found.status == StoreStatus::locked) {
    if (!forgot.lockSaid)
      logLine("the history is locked: the newest entry is not put back until it is known whether forget removed it");
    forgot.lockSaid = true;
    forgot.checkNewest = true;
    forgot.nextCheck = Clock::now() + retryInterval;
    return;
  }
  forgot.lockSaid = false;
  if (found) return;
  letGoOfNewest(recorder);
  // Not put back is the side to err on: the user asked for entries to be gone.
  logLine(found.status == StoreStatus::noEntry
              ? "forget removed the newest entry: it is not put back on the clipboard"
              : "could not tell whether forget removed the newest entry, so it is not put back on the clipboard: " +
                    found.problem);
}

// Removes the rows to forget, in order; stops at the first the lock still holds back (`problem`
// says why). True when none is left.
bool forgetKept(Recorder& recorder, int busy, std::string& problem) {
  std::vector<Forgetting>& forgetting = recorder.waiting.forgetting;
  while (!forgetting.empty()) {
    const Forgotten forgotten = forgetRow(recorder.historyPath, forgetting.front().id, busy, problem);
    if (forgotten == Forgotten::locked) {
      recorder.waiting.nextRetry = Clock::now() + retryInterval;
      return false;
    }
    logLine(forgotten == Forgotten::done ? "forgot the newest entry: " + forgetting.front().why
                                         : "could not forget the newest entry: " + problem);
    forgetting.erase(forgetting.begin());
  }
  return true;
}

// Removes the rows to forget, then writes the kept selections in order; stops at the first the
// lock still holds back.
void writeKept(Recorder& recorder, int busy) {
  Waiting& waiting = recorder.waiting;
  std::deque<Capture>& kept = waiting.captures;
  bool wroteLarge = false;
  // A forget that came for a selection still waiting is followed before that selection is written.
  if (!kept.empty()) takeFileChanges(recorder);
  if (std::string problem; !forgetKept(recorder, busy, problem)) {
    // The selections wait behind the rows to forget, and are said to.
    if (!kept.empty() && !waiting.lockLogged)
      logLine("the history is locked, the selection waits in memory: " + problem);
    waiting.lockLogged = waiting.lockLogged || !kept.empty();
    return;
  }
  while (!kept.empty()) {
    std::string problem;
    WrittenRow row;
    // A write that comes due removes the rows older than --max-age in its own transaction.
    const bool expiring = expiryDue(recorder);
    const std::optional<double> expireBefore =
        expiring ? std::optional<double>(expiryCutoff(recorder.options)) : std::nullopt;
    const Written written =
        writeCapture(recorder.historyPath, kept.front(), recorder.options.maxEntries, expireBefore, problem, busy, row);
    if (expiring && written == Written::row) noteExpired(recorder, row.expired, row.moreExpiring);
    // The rows it left beyond --max-entries go in steps after it; it keeps the history within
    // --max-entries on its own as long as each write adds one row.
    if (written == Written::row) recorder.pruning = {row.morePruning, row.id, Clock::now() + stepInterval};
    if (written == Written::locked) {
      if (!waiting.lockLogged) logLine("the history is locked, the selection waits in memory: " + problem);
      waiting.lockLogged = true;
      waiting.nextRetry = Clock::now() + retryInterval;
      break;
    }
    if (waiting.lockLogged) logLine("the history is writable again");
    waiting.lockLogged = false;
    if (written == Written::failed) logLine("could not record a selection " + describe(kept.front()) + ": " + problem);
    // A desktop keeper's selection with fewer of the entry's forms is said once the whole entry
    // went back over it, or could not.
    if (written == Written::duplicate && (row.sameForms || !noteReoffer(recorder, kept.front(), row.id))) {
      const std::string& selection = kept.front().selection;
      logLine(leftOutLine(selection.empty() ? "clipboard" : selection, "the same as the newest entry"));
    }
    const uint64_t bytes = bytesOf(kept.front());
    wroteLarge = wroteLarge || bytes >= kLargeBlock;
    waiting.bytes -= bytes;
    // The selection is the newest entry now, whether written or already there: it is the one to
    // put back when its owner goes away, and the keeper takes its forms while they are in memory.
    const bool latest = recorder.latest && recorder.latest->token == kept.front().token &&
                        kept.front().selection == "clipboard";
    if ((written == Written::row || written == Written::duplicate) && latest) recorder.latest->id = row.id;
    if (written == Written::row || written == Written::duplicate)
      noteNewest(recorder, std::move(kept.front()), row.id, row.sameForms);
    kept.pop_front();
  }
  // What SQLite took for the row in blocks smaller than kLargeBlock.
  if (wroteLarge) malloc_trim(0);
}

// Reads the command line's options into `settings`, each checked as it comes; --help shows the
// usage and ends the recorder.
void readOptions(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      ::write(STDOUT_FILENO, usage.data(), usage.size());
      std::exit(0);
    }
    const OptionRule* rule = option.starts_with("--") ? findOption(option.substr(2)) : nullptr;
    if (!rule) fail("quillo-recorder: unknown option '" + std::string(option) + "'\n\n" + std::string(usage));
    // A missing value is checked as an empty one, which no option takes.
    const std::string value = !rule->takesValue ? "true" : i + 1 < argc ? argv[++i] : "";
    Options checked;
    if (const std::string problem = rule->apply(checked, value); !problem.empty()) fail("quillo-recorder: " + problem);
    settings.commandLine.push_back({std::string(rule->name), value});
  }
}

// glibc raises its mmap threshold to the size of each mapped block freed (up to 32 MiB), so that
// after one large selection the next large blocks come from the heap, which keeps them once freed:
// the text of the next large selection, or the newest entry that SQLite reads whole to compare an
// ordinary copy with it. A fixed threshold keeps every large block mapped and unmapped on its own,
// whichever display system, library or write took it (and the heap's trim threshold at glibc's
// 128 KiB).
void mapLargeBlocks() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)); }

}  // namespace

void logLine(std::string_view message) {
  // One write of the parts as they are, so that a storm of lines allocates nothing; what a short
  // write left is written after it.
  static constexpr std::string_view prefix = "quillo-recorder: ";
  iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                    {const_cast<char*>(message.data()), message.size()},
                    {const_cast<char*>("\n"), 1}};
  const size_t size = prefix.size() + message.size() + 1;
  const ssize_t written = writev(STDERR_FILENO, parts, 3);
  if (written < 0 || static_cast<size_t>(written) == size) return;
  const std::string line = std::string(prefix) + std::string(message) + '\n';
  for (size_t done = static_cast<size_t>(written); done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void logLines(std::string_view message, size_t count) {
  // Kept between calls, so that a storm of selections left out costs neither an allocation nor a
  // write for each.
  static std::string lines;
  static constexpr std::string_view prefix = "quillo-recorder: ";
  const size_t lineSize = prefix.size() + message.size() + 1;
  while (count > 0) {
    const size_t now = std::min(count, std::max<size_t>(1, (size_t{64} << 10) / lineSize));
    lines.clear();
    for (size_t i = 0; i < now; ++i) {
      lines += prefix;
      lines += message;
      lines += '\n';
    }
    for (size_t done = 0; done < lines.size();) {
      const ssize_t n = ::write(STDERR_FILENO, lines.data() + done, lines.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    count -= now;
  }
}

bool claimDisplay(Recorder& recorder, const std::string& key, const std::string& name) {
  // A display claimed once stays claimed for as long as the process runs, through reconnections.
  std::vector<std::string>& claimed = recorder.claims.keys;
  if (std::find(claimed.begin(), claimed.end(), key) != claimed.end()) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    logLine("XDG_RUNTIME_DIR is not set: nothing keeps a second recorder off this display");
    return true;
  }
  const std::string path = displayLockPath(runtime, key);
  // Held, and left open, for as long as the process runs.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logLine("cannot open " + path + ": nothing keeps a second recorder off this display");
    return true;
  }
  if (takeDisplayLock(fd)) {
    claimed.push_back(key);
    char mark = 0;
    if (pread(fd, &mark, 1, 0) == 1) {
      recorder.claims.endedReading = true;
      if (ftruncate(fd, 0) != 0) logLine("cannot empty " + path);
    }
    claimFd = fd;
    return true;
  }
  close(fd);
  logLine("another quillo-recorder already records the display " + name + ": this one ends");
  return false;
}

bool takeEndedReading(Recorder& recorder) { return std::exchange(recorder.claims.endedReading, false); }

void record(Recorder& recorder, Capture capture) {
  capture.date = now();
  if (capture.selection == "clipboard") recorder.latest = Latest{capture.token, ""};
  // The newest selection is the one to put back from now on, written yet or not.
  noteWaiting(recorder, capture);
  Waiting& waiting = recorder.waiting;
  waiting.bytes += bytesOf(capture);
  waiting.captures.push_back(std::move(capture));
  // What waits is bounded by --max-size in all, but the newest selection always waits whole.
  while (waiting.captures.size() > 1 && waiting.bytes > recorder.options.maxSize)
    dropOldest(waiting, "the history stayed locked and newer selections need the memory that --max-size allows");
  if (waiting.captures.size() == 1 || keptDelay(waiting) == 0) writeKept(recorder, busyMilliseconds);
}

bool forgetNewest(Recorder& recorder, uint64_t token, const std::string& why) {
  if (!recorder.latest || recorder.latest->token != token) return false;
  const Latest latest = *std::exchange(recorder.latest, std::nullopt);
  letGoOfNewest(recorder);
  Waiting& waiting = recorder.waiting;
  const auto waits = std::find_if(waiting.captures.begin(), waiting.captures.end(), [&](const Capture& capture) {
    return capture.selection == "clipboard" && capture.token == token;
  });
  if (waits != waiting.captures.end()) {
    // Never written: it goes from memory alone.
    waiting.bytes -= bytesOf(*waits);
    waiting.captures.erase(waits);
    logLine("forgot the newest entry: " + why);
    return true;
  }
  // A selection whose write failed, or that was let go of for the memory, has no row to remove.
  if (latest.id.empty()) return true;
  waiting.forgetting.push_back({latest.id, why});
  if (keptDelay(waiting) == 0) writeKept(recorder, busyMilliseconds);
  return true;
}

void followForget(Recorder& recorder) {
  const std::string path = forgetNoticePath();
  const ForgetNotice notice = readForgetNotice(path);
  if (!notice.present) return;
  if (!notice.problem.empty()) {
    logLine("ignoring the forget notice " + path + ": " + notice.problem);
    return;
  }
  // Each of the latest forgets, which the recorder may not all have seen: one already followed
  // finds nothing more, as what it found went.
  Waiting& waiting = recorder.waiting;
  std::deque<Capture>& captures = waiting.captures;
  for (const ForgetNote& forget : notice.forgets) {
    const bool all = forget.kind == Forget::Kind::all;
    if (!all && forget.kind != Forget::Kind::matching) continue;
    for (auto capture = captures.begin(); capture != captures.end();) {
      // A copy made since the forget began is the user's to keep, whatever it holds.
      if (capture->date >= forget.date || (!all && !searchFinds(forget.query, capture->text, capture->appName))) {
        ++capture;
        continue;
      }
      logLine("left out a selection " + describe(*capture) + ": " +
              (all ? "forget --all came before it was written" : "forget --matching found it before it was written"));
      const std::optional<Newest>& newest = recorder.keeper.newest;
      if (newest && newest->id.empty() && newest->token == capture->token && capture->selection == "clipboard")
        letGoOfNewest(recorder);
      waiting.bytes -= bytesOf(*capture);
      capture = captures.erase(capture);
    }
  }
  checkNewest(recorder);
}

int retryDelay(const Recorder& recorder) {
  int64_t delay = keptDelay(recorder.waiting);
  if (recorder.options.maxAge > 0) {
    // Rounded up, so that the timer never runs out before the removal is due.
    const auto left = std::min<Clock::duration>(recorder.expiry.next - Clock::now(), expiryCheck);
    const int64_t expiry =
        expiryDue(recorder) ? 0 : std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (delay < 0 || expiry < delay) delay = expiry;
  }
  if (expiryChanged(recorder)) delay = 0;
  if (recorder.pruning.pending) {
    const int64_t step = std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(recorder.pruning.next - Clock::now()).count());
    if (delay < 0 || step < delay) delay = step;
  }
  if (const int64_t pause = pauseDelay(recorder); pause >= 0 && (delay < 0 || pause < delay)) delay = pause;
  if (recorder.forgot.checkNewest) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(recorder.forgot.nextCheck - Clock::now()).count();
    const int64_t check = std::max<int64_t>(0, left);
    if (delay < 0 || check < delay) delay = check;
  }
  return static_cast<int>(std::min<int64_t>(delay, INT_MAX));
}

void retryKept(Recorder& recorder) {
  sayChangedExpiry(recorder);
  if (keptDelay(recorder.waiting) == 0) writeKept(recorder, busyMilliseconds);
  // An idle recorder still removes the rows older than --max-age once a day.
  if (expiryDue(recorder)) expire(recorder);
  if (pruneDue(recorder)) prune(recorder);
  // A timed pause ends at its end, with its line, whether a selection comes or not.
  pausedNow(recorder);
  if (recorder.forgot.checkNewest && Clock::now() >= recorder.forgot.nextCheck) checkNewest(recorder);
}

int main(int argc, char** argv) {
  // The commands of their own, which watch no display.
  static constexpr std::pair<std::string_view, int (*)(int, char**)> commands[] = {
      {"forget", forget}, {"pause", pauseCommand}, {"resume", resumeCommand}, {"status", statusCommand}};
  for (const auto& [name, command] : commands)
    if (argc > 1 && argv[1] == name) return command(argc - 2, argv + 2);
  // A selection larger than the memory the recorder may have (an address-space limit, a full
  // machine) ends it with one line rather than an abort; its service starts it again, and the mark
  // left in the display's lock tells that one not to read the selections there at its start.
  std::set_new_handler([] {
    logLine("out of memory: the selection being read is left out, and the recorder ends");
    if (claimFd >= 0 && pwrite(claimFd, "out of memory\n", 14, 0) < 0) _exit(1);
    _exit(1);
  });
  mapLargeBlocks();
  Recorder recorder;
  // First of all: a SIGHUP sent as soon as the service started (a reload) would otherwise end the
  // recorder; it waits for the watcher, which reads the settings again.
  recorder.controlFd = openControl();
  if (recorder.controlFd < 0) fail("quillo-recorder: cannot watch for signals");
  readOptions(argc, argv, recorder.settings);
  recorder.settings.path = settingsPath();
  bool found = false;
  if (const std::string problem = readSettings(recorder.settings, recorder.options, found); !problem.empty())
    fail("quillo-recorder: " + problem);
  // A pause in force (it outlives a restart) is followed, and said, from the start.
  followPause(recorder);
  recorder.historyPath = historyDatabasePath();
  if (const std::string problem = prepareHistory(recorder.historyPath); !problem.empty())
    fail("quillo-recorder: " + problem);
  if (recorder.options.maxAge > 0) expire(recorder);

  std::string reasons;
  for (Watch (*watch)(Recorder&, std::string&) : {watchWayland, watchX11}) {
    std::string reason;
    const Watch ended = watch(recorder, reason);
    if (ended == Watch::claimed) return 0;
    if (ended == Watch::stopped) {
      // Selections still kept back by a locked history get one last try.
      writeKept(recorder, lastBusyMilliseconds);
      for (size_t i = 0; i < recorder.waiting.forgetting.size(); ++i)
        logLine("could not forget the newest entry: the history was still locked when the recorder was stopped");
      while (!recorder.waiting.captures.empty())
        dropOldest(recorder.waiting, "the history was still locked when the recorder was stopped");
      return 0;
    }
    if (ended == Watch::displayLost) {
      logLine(reason);
      return 1;
    }
    if (!reason.empty()) reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  fail("quillo-recorder: cannot reach a clipboard: " + (reasons.empty() ? "neither WAYLAND_DISPLAY nor DISPLAY is set" : reasons));
}
