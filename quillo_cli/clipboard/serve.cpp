// Forking, detaching and the readiness pipe between `copy` and its clipboard server.
#include "quillo_cli/clipboard/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "quillo_cli/cli.h"

namespace {

constexpr int readyTimeoutMs = 10000;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// close_range(2) through syscall(): glibc declares it only from 2.34 on. New system calls have
// one number on every architecture.
constexpr long closeRangeCall = 436;

// Closes every descriptor from `first` up. Where close_range is missing (Linux before 5.9), it
// closes what /proc lists, or without /proc every number below the limit.
void closeFrom(int first) {
  if (syscall(closeRangeCall, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  if (DIR* directory = opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (const dirent* entry = readdir(directory)) {
      const int fd = std::atoi(entry->d_name);
      if (fd >= first && fd != dirfd(directory)) open.push_back(fd);
    }
    closedir(directory);
    for (int fd : open) close(fd);
    return;
  }
  rlimit limit{};
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) close(static_cast<int>(fd));
}

// Returns the descriptor that `keepFd` has become.
int detach(int keepFd) {
  setsid();
  if (chdir("/") != 0) _exit(1);
  // Above 2 first: when `copy` was started with a standard stream closed, the channel may be one
  // of the descriptors that /dev/null is about to take.
  const int channel = fcntl(keepFd, F_DUPFD, 3);
  const int null = open("/dev/null", O_RDWR);
  if (channel < 0 || null < 0) _exit(1);
  // Nothing of the caller's may stay open here: a held stdout pipe would keep `$(quillo-cli copy)`
  // waiting until the clipboard changes hands.
  for (int fd = 0; fd < 3; ++fd) {
    if (fd != null) dup2(null, fd);
  }
  if (channel != 3) dup2(channel, 3);
  closeFrom(4);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  return 3;
}

}  // namespace

std::string startDetachedServer(const std::function<std::string(Readiness&)>& server) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return "copy: cannot create a pipe for the clipboard server";
  const pid_t pid = fork();
  if (pid < 0) {
    close(channel[0]);
    close(channel[1]);
    return "copy: cannot start the clipboard server";
  }
  if (pid == 0) {
    close(channel[0]);
    Readiness readiness{detach(channel[1]), 0};
    // The caller's freed heap (SQLite's page cache among it) goes back to the system: the server
    // is to hold little more than the forms it serves, for as long as it serves them.
    malloc_trim(0);
    const std::string reason = server(readiness);
    if (!readiness.reported) writeAll(readiness.fd, reason);
    // _exit: the caller's stdio buffers and exit handlers belong to the parent.
    _exit(readiness.reported ? 0 : 1);
  }

  close(channel[1]);
  std::string word;
  char buffer[512];
  pollfd wait = {channel[0], POLLIN, 0};
  for (;;) {
    const int ready = poll(&wait, 1, readyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(channel[0]);
      return "copy: the clipboard server did not get ready in time";
    }
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (word.empty() && buffer[0] == kReadyByte) {
      close(channel[0]);
      return "";
    }
    word.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  waitpid(pid, nullptr, 0);
  return word.empty() ? "copy: the clipboard server stopped before it was ready" : word;
}

void startServer(const std::function<std::string(Readiness&)>& server) {
  if (const std::string reason = startDetachedServer(server); !reason.empty()) fail(reason);
}
