// A clipboard owner for the recorder tests: offers any forms at once through the tool's own
// servers, or behaves as a hostile owner would (tests/owner_x11.cpp, tests/owner_wayland.cpp).
// Usage: test_owner serve [<type> <file>]...  |  test_owner <hostile mode> [<argument>]...
// It writes "+" on standard output once it owns the clipboard; it uses Wayland when
// WAYLAND_DISPLAY is set, else X11.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillo_cli/clipboard/wayland.h"
#include "quillo_cli/clipboard/x11.h"
#include "tests/test_owner.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (mode != "serve") {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return wayland && *wayland ? hostileWayland(args) : hostileX11(args);
  }
  std::vector<std::string> bytes;
  for (int i = 3; i < argc; i += 2) bytes.push_back(readFile(argv[i]));
  std::vector<Form> forms;
  for (int i = 2; i + 1 < argc; i += 2) forms.push_back({argv[i], bytes[static_cast<size_t>(i - 2) / 2]});
  Readiness readiness;
  readiness.fd = dup(STDOUT_FILENO);
  const std::string problem = wayland && *wayland ? serveWayland(forms, readiness) : serveX11(forms, readiness);
  return problem.empty() ? 0 : 1;
}
