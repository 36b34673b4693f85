// Naming the application a selection came from on X11: its owner's process through X-Resource,
// else the active window's application, or the one the accessibility bus says was activated.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillo_cli/text.h"
#include "quillo_recorder/x11_watcher.h"

namespace recorder_x11 {
namespace {

// The process that owns `window`, through X-Resource; 0 where the server cannot say (a remote
// client, or no X-Resource).
pid_t ownerProcess(Watcher& watcher, xcb_window_t window) {
  if (!watcher.resources || window == XCB_NONE) return 0;
  xcb_res_client_id_spec_t spec = {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto* reply = xcb_res_query_client_ids_reply(watcher.connection,
                                               xcb_res_query_client_ids(watcher.connection, 1, &spec), nullptr);
  if (!reply) return 0;
  pid_t pid = 0;
  for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem; xcb_res_client_id_value_next(&ids)) {
    if (ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID && ids.data->length == 4)
      pid = static_cast<pid_t>(*xcb_res_client_id_value_value(ids.data));
  }
  free(reply);
  return pid;
}

// The value of a window's property, no longer than `longs` 32-bit units; empty when it is not
// set, or not of `type`.
std::string windowProperty(Watcher& watcher, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                           uint32_t longs) {
  const PropertyReply reply(xcb_get_property_reply(
      watcher.connection, xcb_get_property(watcher.connection, 0, window, property, type, 0, longs), nullptr));
  if (!reply || reply->type != type) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(std::max(0, xcb_get_property_value_length(reply.get()))));
}

// The application of the window that the window manager says is active: its client's process
// through X-Resource; else its _NET_WM_PID, where its WM_CLIENT_MACHINE is this machine; else its
// WM_CLASS through the desktop entries. Its WM_CLASS is one of its names whichever finds it. Empty
// where no window is active.
AppClues activeWindowApp(Watcher& watcher) {
  const std::string active =
      windowProperty(watcher, watcher.root, watcher.atoms[activeWindowAtom], XCB_ATOM_WINDOW, 1);
  xcb_window_t window = XCB_NONE;
  if (active.size() == 4) std::memcpy(&window, active.data(), 4);
  if (window == XCB_NONE) return {};
  const SelectionOwner client = selectionOwner(ownerProcess(watcher, window));
  // A window of the compositor's own names no application.
  if (client.kind == OwnerKind::displayBridge) return {};
  AppClues clues;
  // WM_CLASS is the instance's name and the class's, each ended by a NUL.
  const std::string classes = windowProperty(watcher, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64);
  if (const size_t end = classes.find('\0'); end != std::string::npos) {
    clues.instance = classes.substr(0, end);
    clues.windowClass = classes.substr(end + 1, classes.find('\0', end + 1) - end - 1);
  }
  clues.app = client.app;
  clues.process = client.process;
  if (!clues.app.name.empty()) return clues;
  const std::string pid = windowProperty(watcher, window, watcher.atoms[windowPidAtom], XCB_ATOM_CARDINAL, 1);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (pid.size() == 4 && windowProperty(watcher, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64) == host) {
    uint32_t number = 0;
    std::memcpy(&number, pid.data(), 4);
    if (number > 0 && number <= INT32_MAX) {
      const SelectionOwner process = selectionOwner(static_cast<pid_t>(number));
      clues.app = process.app;
      clues.process = process.process;
    }
    if (!clues.app.name.empty()) return clues;
  }
  if (clues.instance.empty() && clues.windowClass.empty()) return {};
  clues.app = sourceOfAppId(clues.windowClass.empty() ? clues.instance : clues.windowClass);
  return clues;
}

// The application whose window the accessibility bus said was activated last, and not deactivated
// since; empty where it said none, or it was the compositor's own.
AppClues activatedApp(Watcher& watcher) {
  const pid_t pid = activatedProcess(watcher.accessibility);
  if (pid <= 0) return {};
  const SelectionOwner process = selectionOwner(pid);
  if (process.kind == OwnerKind::displayBridge) return {};
  AppClues clues;
  clues.app = process.app;
  clues.process = process.process;
  return clues;
}

}  // namespace

// The application a selection came from: its owner's; or, where that cannot be known or is a
// clipboard tool copying for its user, the active window's, else the one whose window the
// accessibility bus said was activated; for the compositor's bridge, which carries a Wayland
// application's copy, that one first. Else the tool's own name, or none for a bridge (the
// placeholder). A tool that copies for an application is one of that application's names.
AppClues sourceOfOwner(Watcher& watcher, xcb_window_t owner) {
  const SelectionOwner process = selectionOwner(ownerProcess(watcher, owner));
  AppClues own;
  own.app = process.app;
  own.process = process.process;
  if (!own.app.name.empty() && process.kind == OwnerKind::application) return own;
  // A bridge carries a Wayland application's copy: an X11 window that is active is not its source.
  AppClues clues = process.kind == OwnerKind::displayBridge ? activatedApp(watcher) : AppClues{};
  if (clues.app.name.empty()) clues = activeWindowApp(watcher);
  if (clues.app.name.empty() && process.kind != OwnerKind::displayBridge) clues = activatedApp(watcher);
  if (clues.app.name.empty()) clues = own;
  if (process.kind == OwnerKind::clipboardTool) clues.tool = process.process;
  return clues;
}

// The name of the client that owns `window`, for a log line.
std::string clientName(Watcher& watcher, xcb_window_t window) {
  const std::string name = sourceOfProcess(ownerProcess(watcher, window)).name;
  if (!name.empty()) return decodeUtf8(name);
  char id[32];
  std::snprintf(id, sizeof id, "window 0x%x", static_cast<unsigned>(window));
  return id;
}

}  // namespace recorder_x11
