// The program's own directory on macOS, through dyld, with symbolic links resolved (Homebrew
// links bin/quillo-cli to its cellar, where the module is installed beside it).
#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "quillo_cli/clipboard/module.h"

std::string programDirectory() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> program(size + 1);
  if (_NSGetExecutablePath(program.data(), &size) != 0) return "";
  char resolved[PATH_MAX];
  if (!realpath(program.data(), resolved)) return "";
  const std::string path(resolved);
  return path.substr(0, path.rfind('/') + 1);
}
