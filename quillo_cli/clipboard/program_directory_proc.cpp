// The program's own directory on Linux, through /proc.
#include <unistd.h>

#include <climits>

#include "quillo_cli/clipboard/module.h"

std::string programDirectory() {
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return "";
  const std::string path(program, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}
