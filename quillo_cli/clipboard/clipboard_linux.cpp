// The clipboard on Linux: a detached server on Wayland (data-control) or, failing that, X11.
#include <cstdlib>

#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/clipboard.h"
#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/clipboard/serve.h"
#include "quillo_cli/clipboard/wayland.h"
#include "quillo_cli/clipboard/x11.h"

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

void putOnClipboard(const Entry& entry) {
  const bool wayland = isSet("WAYLAND_DISPLAY");
  const bool x11 = isSet("DISPLAY");
  if (!wayland && !x11) fail("copy: cannot reach a clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set");
  const std::vector<Form> forms = clipboardForms(entry);
  // The server connects only after the fork: a display connection must not be shared with the
  // process that is about to exit.
  startServer([&](Readiness& readiness) {
    std::string reasons;
    if (wayland) {
      reasons = serveWayland(forms, readiness);
      if (reasons.empty() || readiness.reported) return std::string();
    }
    if (x11) {
      const std::string reason = serveX11(forms, readiness);
      if (reason.empty() || readiness.reported) return std::string();
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    return "copy: cannot reach a clipboard: " + reasons;
  });
}
