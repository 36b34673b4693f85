// A clipboard owner for the recorder tests: offers any forms at once through the tool's own
// servers, or takes CLIPBOARD and then stalls or vanishes mid-transfer.
// Usage: test_owner serve|stall|vanish [<type> <file>]...   It writes "+" on standard output once
// it owns the clipboard; serve uses Wayland when WAYLAND_DISPLAY is set, else X11.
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

namespace {

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Owns CLIPBOARD on X11 without the tool's server: `vanish` answers TARGETS, then announces INCR
// for UTF8_STRING and exits before sending a byte; `stall` answers nothing at all.
int misbehave(bool vanish) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, {"CLIPBOARD", "TARGETS", "UTF8_STRING", "INCR"});
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(connection, window, atoms[0], XCB_CURRENT_TIME);
  free(xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atoms[0]), nullptr));
  if (write(STDOUT_FILENO, "+", 1) != 1) return 1;
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST && vanish) {
      const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
      const bool targets = request->target == atoms[1];
      const uint32_t size = 1 << 20;
      if (targets) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, XCB_ATOM_ATOM,
                            32, 1, &atoms[2]);
      } else {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, atoms[3], 32,
                            1, &size);
      }
      xcb_selection_notify_event_t notify;
      std::memset(&notify, 0, sizeof notify);
      notify.response_type = XCB_SELECTION_NOTIFY;
      notify.time = request->time;
      notify.requestor = request->requestor;
      notify.selection = request->selection;
      notify.target = request->target;
      notify.property = request->property;
      xcb_send_event(connection, 0, request->requestor, 0, reinterpret_cast<const char*>(&notify));
      xcb_flush(connection);
      if (!targets) _exit(0);
    }
    free(event);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "stall" || mode == "vanish") return misbehave(mode == "vanish");
  std::vector<std::string> bytes;
  for (int i = 3; i < argc; i += 2) bytes.push_back(readFile(argv[i]));
  std::vector<Form> forms;
  for (int i = 2; i + 1 < argc; i += 2) forms.push_back({argv[i], bytes[static_cast<size_t>(i - 2) / 2]});
  Readiness readiness;
  readiness.fd = dup(STDOUT_FILENO);
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string problem = wayland && *wayland ? serveWayland(forms, readiness) : serveX11(forms, readiness);
  return problem.empty() ? 0 : 1;
}
