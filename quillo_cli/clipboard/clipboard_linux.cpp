// The clipboard on Linux: a detached server on Wayland (data-control) or, failing that, X11.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/backends.h"
#include "quillo_cli/clipboard/clipboard.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Loads the display backends from beside the program (a build tree) or from its installed place,
// ../lib/quillo-cli, relative to the program. Returns null and the reason when neither loads.
const DisplayBackends* loadBackends(std::string& reason) {
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) {
    reason = "cannot find the program's own path";
    return nullptr;
  }
  const std::string path(program, static_cast<size_t>(length));
  const std::string directory = path.substr(0, path.rfind('/') + 1);
  for (const std::string& module : {directory + QUILLO_BACKENDS_MODULE, directory + QUILLO_BACKENDS_MODULE_INSTALLED}) {
    if (void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL))
      if (const auto* backends = static_cast<const DisplayBackends*>(dlsym(handle, kDisplayBackendsSymbol)))
        return backends;
  }
  const char* error = dlerror();
  reason = std::string("cannot load the display backends: ") + (error ? error : "not found");
  return nullptr;
}

}  // namespace

void putOnClipboard(const Entry& entry) {
  const bool wayland = isSet("WAYLAND_DISPLAY");
  const bool x11 = isSet("DISPLAY");
  if (!wayland && !x11) fail("copy: cannot reach a clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set");
  const std::vector<Form> forms = clipboardForms(entry);
  // The server connects only after the fork: a display connection must not be shared with the
  // process that is about to exit. It alone loads the display libraries.
  startServer([&](Readiness& readiness) {
    std::string reasons;
    const DisplayBackends* backends = loadBackends(reasons);
    if (!backends) return "copy: " + reasons;
    if (wayland) {
      reasons = backends->serveWayland(forms, readiness);
      if (reasons.empty() || readiness.reported) return std::string();
    }
    if (x11) {
      const std::string reason = backends->serveX11(forms, readiness);
      if (reason.empty() || readiness.reported) return std::string();
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    return "copy: cannot reach a clipboard: " + reasons;
  });
}
