// The X11 plumbing every client of ours needs before it owns or reads a selection: the display
// and its screen, a window of its own, and the server's time.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

// A connection to the X display that $DISPLAY names and the root window of its screen; or, when
// there is none, no connection and why.
struct X11Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_NONE;
  std::string failure;
};

// Connects to $DISPLAY and checks that the screen it names is there. On failure the connection is
// closed already and `failure` says why: "cannot connect to the X display ..." or "the X display
// ... has no screen N".
X11Connection connectX11();

// A 1x1 input-only window on `root` with `events` selected on it: a client's own window, to own
// selections with and to receive their answers on.
xcb_window_t createInputOnlyWindow(xcb_connection_t* connection, xcb_window_t root, uint32_t events);

// The server's time now, for taking a selection: a zero-length append of `probe` to `window`
// changes nothing but makes the server stamp a PropertyNotify. The window must select
// PropertyChange; every other event that comes meanwhile is dropped, so this is called before the
// client watches anything else. XCB_CURRENT_TIME when the connection is lost.
xcb_timestamp_t serverTime(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t probe);
