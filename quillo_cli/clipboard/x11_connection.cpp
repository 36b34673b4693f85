// Connecting to an X display, a window of one's own and the server's time, shared by copy's
// server, the recorder and the suite's clipboard owners.
#include "quillo_cli/clipboard/x11_connection.h"

#include <cstdlib>

X11Connection connectX11() {
  const char* display = std::getenv("DISPLAY");
  const std::string name = display ? display : "";
  X11Connection result;
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  const int error = xcb_connection_has_error(connection);
  if (error && error != XCB_CONN_CLOSED_INVALID_SCREEN) {
    xcb_disconnect(connection);
    result.failure = "cannot connect to the X display " + name;
    return result;
  }
  // Older libxcb connects to a screen the server lacks; its roots then end before it.
  xcb_screen_iterator_t screens = {};
  if (!error) screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  if (error || screenNumber < 0 || screenNumber >= screens.rem) {
    xcb_disconnect(connection);
    result.failure = "the X display " + name + " has no screen " + std::to_string(screenNumber);
    return result;
  }
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  result.connection = connection;
  result.root = screens.data->root;
  return result;
}

xcb_window_t createInputOnlyWindow(xcb_connection_t* connection, xcb_window_t root, uint32_t events) {
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  return window;
}

xcb_timestamp_t serverTime(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t probe) {
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, probe, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection);
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    const bool stamped = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && property->window == window &&
                         property->atom == probe;
    const xcb_timestamp_t time = property->time;
    free(event);
    if (stamped) return time;
  }
  return XCB_CURRENT_TIME;
}
