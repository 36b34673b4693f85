// The clipboard on Linux: a detached server on Wayland (data-control) or, failing that, X11.
#include <cstdlib>

#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/backends.h"
#include "quillo_cli/clipboard/clipboard.h"
#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/clipboard/module.h"
#include "quillo_cli/clipboard/serve.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Loads the display backends from beside the program (a build tree) or from its installed place,
// ../lib/quillo-cli, relative to the program.
const QuilloDisplayModule* loadBackends(std::string& reason) {
  return static_cast<const QuilloDisplayModule*>(loadModule(QUILLO_BACKENDS_MODULE, QUILLO_BACKENDS_MODULE_INSTALLED,
                                                            QUILLO_DISPLAY_MODULE_SYMBOL, QUILLO_DISPLAY_MODULE_VERSION,
                                                            "display backends", "display module", reason));
}

// The forms as the module takes them: C records that point into `forms`.
std::vector<QuilloForm> moduleForms(const std::vector<Form>& forms) {
  std::vector<QuilloForm> list;
  for (const Form& form : forms) list.push_back({form.type.data(), form.type.size(), form.bytes.data(), form.bytes.size()});
  return list;
}

}  // namespace

void putOnClipboard(const Entry& entry) {
  const bool wayland = isSet("WAYLAND_DISPLAY");
  const bool x11 = isSet("DISPLAY");
  if (!wayland && !x11) fail("copy: cannot reach a clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set");
  const std::vector<Form> forms = clipboardForms(entry);
  const std::vector<QuilloForm> list = moduleForms(forms);
  // The server connects only after the fork: a display connection must not be shared with the
  // process that is about to exit. It alone loads the display libraries.
  startServer([&](Readiness& readiness) {
    std::string reasons;
    const QuilloDisplayModule* backends = loadBackends(reasons);
    if (!backends) return "copy: " + reasons;
    reasons.clear();
    char reason[512] = "";
    // Wayland gives way to X11 only when it cannot be reached at all; a selection lost to a newer
    // owner is reported as ready, and then there is nothing to fall back from.
    if (wayland) {
      if (backends->serveWayland(list.data(), list.size(), &readiness, reason, sizeof reason) == 0 ||
          readiness.reported)
        return std::string();
      reasons = reason;
    }
    if (x11) {
      if (backends->serveX11(list.data(), list.size(), &readiness, reason, sizeof reason) == 0 || readiness.reported)
        return std::string();
      reasons += (reasons.empty() ? "" : "; ") + std::string(reason);
    }
    return "copy: cannot reach a clipboard: " + reasons;
  });
}
