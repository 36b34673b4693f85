// The suite's hostile clipboard owners on X11, written with xcb alone.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "quillo_cli/clipboard/x11.h"
#include "tests/test_owner.h"

namespace {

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

int hostileX11(const std::vector<std::string>& args) {
  if (args[0] == "stall" || args[0] == "vanish") return misbehave(args[0] == "vanish");
  return 2;
}
