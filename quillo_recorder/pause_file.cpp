// The pause file: "until resumed" or "until <seconds since 1970 UTC>", one line, and nothing else.
#include "quillo_recorder/pause_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quillo_cli/cli.h"

namespace {

// More than any pause takes, and little enough to read at once.
constexpr size_t mostBytes = 64;

constexpr std::string_view untilResumed = "until resumed";
constexpr std::string_view untilPrefix = "until ";

constexpr std::string_view notRegular = "it is not a regular file";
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

std::string pauseFilePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return "";
  return std::string(runtime) + "/" + std::string(kPauseFileName);
}

PauseState readPauseFile(const std::string& path, int64_t now) {
  // Non-blocking, so that a FIFO in its place opens at once; a symbolic link, a socket or a
  // device is no pause file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return problem(notRegular);
    return problem(std::string("cannot read it: ") + std::strerror(errno));
  }
  struct stat file;
  char bytes[mostBytes + 1];
  ssize_t size = -1;
  const bool regular = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
  if (regular) {
    do {
      size = pread(fd, bytes, sizeof bytes, 0);
    } while (size < 0 && errno == EINTR);
  }
  const int readError = errno;
  close(fd);
  if (!regular) return problem(notRegular);
  if (size < 0) return problem(std::string("cannot read it: ") + std::strerror(readError));
  if (static_cast<size_t>(size) > mostBytes) return problem(notAPause);
  return parsePause(std::string_view(bytes, static_cast<size_t>(size)), now);
}

std::string writePauseFile(const std::string& path, std::optional<int64_t> until) {
  const std::string line =
      (until ? std::string(untilPrefix) + std::to_string(*until) : std::string(untilResumed)) + "\n";
  std::string temporary = path + ".XXXXXX";
  // mkostemp makes it 0600, whatever the umask.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int writeError = errno;
  if (close(fd) != 0 || !written) {
    unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(written ? errno : writeError);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(renameError);
  }
  return "";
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
