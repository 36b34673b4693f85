// What the detached clipboard server is left with: /dev/null on 0 to 2, the readiness channel,
// and nothing else of its caller's, whatever the caller had open.
#include "quillo_cli/clipboard/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdlib>

namespace {

void closeStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) close(fd);
}

// As on Linux before 5.9: close_range (call 436 on every architecture) fails with ENOSYS.
void withoutCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 436, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    constexpr char message[] = "cannot install a seccomp filter";
    if (write(2, message, sizeof message - 1) < 0) _exit(4);
    _exit(3);
  }
}

bool isDevNull(int fd) {
  struct stat open{}, null{};
  return fstat(fd, &open) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(open.st_mode) && open.st_rdev == null.st_rdev;
}

// Why the server's descriptors are not as they should be, or "".
std::string checkDescriptors(const Readiness& readiness) {
  for (int fd = 0; fd < 3; ++fd) {
    if (!isDevNull(fd)) return "descriptor " + std::to_string(fd) + " is not /dev/null";
  }
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return "no /proc/self/fd";
  std::string extra;
  while (const dirent* entry = readdir(directory)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != readiness.fd && fd != dirfd(directory)) extra += " " + std::to_string(fd);
  }
  closedir(directory);
  return extra.empty() ? "" : "the caller's descriptors stay open:" + extra;
}

// Starts a server from a child of the test that `prepare` has set up, after opening a descriptor
// the server must not keep. The child's exit status: 0 when the server reported ready with its
// descriptors in order; its standard error says what went wrong otherwise.
std::pair<int, std::string> startServerAfter(void (*prepare)()) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 40);
    prepare();
    startServer([](Readiness& readiness) {
      const std::string problem = checkDescriptors(readiness);
      if (problem.empty()) reportReady(readiness);
      return problem;
    });
    _exit(0);
  }
  close(err[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), message};
}

}  // namespace

TEST(ClipboardServer, KeepsOnlyDevNullAndTheReadinessChannel) {
  struct Case {
    const char* name;
    void (*prepare)();
  };
  const Case cases[] = {
      {"everything open", [] {}},
      {"standard streams closed", closeStandardStreams},
      {"no close_range", withoutCloseRange},
      {"both", [] {
         withoutCloseRange();
         closeStandardStreams();
       }},
  };
  for (const Case& c : cases) {
    const auto [status, message] = startServerAfter(c.prepare);
    EXPECT_EQ(status, 0) << c.name << ": " << message;
    EXPECT_EQ(message, "") << c.name;
  }
}
