// Owner-change-to-committed-row latency of quillo-recorder on X11: takes CLIPBOARD with a new short
// text, serves it, and times until the recorder's transaction commits (its rollback journal is
// deleted). Prints one latency in milliseconds per line.
// Usage: recorder_owner <history directory> <count>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quillo_cli/clipboard/x11.h"
#include "quillo_cli/clipboard/x11_connection.h"

static double seconds() {
  timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

static void answer(xcb_connection_t* connection, const xcb_selection_request_event_t& request,
                   const std::vector<xcb_atom_t>& atoms, const std::string& text) {
  xcb_atom_t property = request.property;
  if (request.target == atoms[1]) {
    const xcb_atom_t targets[] = {atoms[1], atoms[2]};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2, targets);
  } else if (request.target == atoms[2]) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms[2], 8,
                        static_cast<uint32_t>(text.size()), text.data());
  } else {
    property = XCB_ATOM_NONE;
  }
  sendSelectionNotify(connection, request, property);
  xcb_flush(connection);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[2]);
  const X11Connection x11 = connectX11();
  if (!x11.connection) return 1;
  xcb_connection_t* connection = x11.connection;
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, {"CLIPBOARD", "TARGETS", "UTF8_STRING"});
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, argv[1], IN_DELETE);
  for (int i = 0; i < count; ++i) {
    const std::string text = "bench " + std::to_string(getpid()) + " " + std::to_string(i);
    const xcb_window_t window = createInputOnlyWindow(connection, x11.root, XCB_EVENT_MASK_NO_EVENT);
    const double start = seconds();
    xcb_set_selection_owner(connection, window, atoms[0], XCB_CURRENT_TIME);
    xcb_flush(connection);
    bool committed = false;
    while (!committed) {
      pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {watch, POLLIN, 0}};
      if (poll(fds, 2, 10000) <= 0) return 1;
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST)
          answer(connection, *reinterpret_cast<xcb_selection_request_event_t*>(event), atoms, text);
        free(event);
      }
      if (fds[1].revents & POLLIN) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len && std::strcmp(event->name, "history.sqlite-journal") == 0) committed = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    std::printf("%.3f\n", (seconds() - start) * 1000);
    std::fflush(stdout);
    xcb_destroy_window(connection, window);
    usleep(20000);
  }
  xcb_disconnect(connection);
  return 0;
}
