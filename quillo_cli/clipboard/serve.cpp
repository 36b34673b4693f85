// Forking, detaching and the readiness pipe between `copy` and its clipboard server.
#include "quillo_cli/clipboard/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// Returns the descriptor that `keepFd` has become.
int detach(int keepFd) {
  setsid();
  if (chdir("/") != 0) _exit(1);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(1);
  // Nothing of the caller's may stay open here: a held stdout pipe would keep `$(quillo-cli copy)`
  // waiting until the clipboard changes hands.
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (keepFd != 3) {
    dup2(keepFd, 3);
    keepFd = 3;
  }
  close_range(4, ~0U, 0);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  return keepFd;
}

}  // namespace

void startServer(const std::function<std::string(Readiness&)>& server) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) fail("copy: cannot create a pipe for the clipboard server");
  const pid_t pid = fork();
  if (pid < 0) fail("copy: cannot start the clipboard server");
  if (pid == 0) {
    close(channel[0]);
    Readiness readiness{detach(channel[1]), 0};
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
      fail("copy: the clipboard server did not get ready in time");
    }
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (word.empty() && buffer[0] == kReadyByte) {
      close(channel[0]);
      return;
    }
    word.append(buffer, static_cast<size_t>(n));
  }
  close(channel[0]);
  waitpid(pid, nullptr, 0);
  fail(word.empty() ? "copy: the clipboard server stopped before it was ready" : word);
}
