// Naming the application a selection came from on X11: its owner's process through X-Resource and
// its toplevel window's WM_CLASS, else the active window's application, or the one the
// accessibility bus says was activated.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// WM_CLASS is the instance's name and the class's, each ended by a NUL.
void takeClass(const std::string& classes, AppClues& clues) {
  if (const size_t end = classes.find('\0'); end != std::string::npos) {
    clues.instance = classes.substr(0, end);
    clues.windowClass = classes.substr(end + 1, classes.find('\0', end + 1) - end - 1);
  }
}

void readClass(Watcher& watcher, xcb_window_t window, AppClues& clues) {
  takeClass(windowProperty(watcher, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64), clues);
}

// The WM_CLASS of the toplevel window of the client that owns `owner`: the owner's own, where it
// has one; else that of a toplevel the same client made, a mapped one first. Toolkits own the
// clipboard with a helper window that has none (GTK's is unmapped, Qt's "Qt Selection Owner"), and
// GTK's client leader has only the program's name. The toplevels are those the window manager
// lists and the root window's children, the first 256 of each.
void readOwnersClass(Watcher& watcher, xcb_window_t owner, AppClues& clues) {
  readClass(watcher, owner, clues);
  if (!clues.instance.empty() || !clues.windowClass.empty() || !watcher.resources || owner == XCB_NONE) return;
  constexpr size_t kMostWindows = 256;
  xcb_connection_t* connection = watcher.connection;
  // Every window of a client has an id of that client's: its resource base, under its mask.
  const auto clientsCookie = xcb_res_query_clients(connection);
  const auto listCookie =
      xcb_get_property(connection, 0, watcher.root, watcher.atoms[clientListAtom], XCB_ATOM_WINDOW, 0, kMostWindows);
  const auto treeCookie = xcb_query_tree(connection, watcher.root);
  uint32_t base = 0, mask = 0;
  bool found = false;
  if (auto* clients = xcb_res_query_clients_reply(connection, clientsCookie, nullptr)) {
    for (auto each = xcb_res_query_clients_clients_iterator(clients); each.rem && !found; xcb_res_client_next(&each)) {
      found = (owner & ~each.data->resource_mask) == each.data->resource_base;
      if (found) std::tie(base, mask) = std::pair(each.data->resource_base, each.data->resource_mask);
    }
    free(clients);
  }
  std::vector<xcb_window_t> windows;
  const PropertyReply list(xcb_get_property_reply(connection, listCookie, nullptr));
  if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    windows.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
  }
  // A window manager that reparents lists its clients' toplevels; one that does not, or none,
  // leaves them the root window's children, as are the windows it does not manage.
  if (auto* tree = xcb_query_tree_reply(connection, treeCookie, nullptr)) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    windows.insert(windows.end(), children,
                   children + std::min<size_t>(kMostWindows, static_cast<size_t>(xcb_query_tree_children_length(tree))));
    free(tree);
  }
  if (!found) return;
  std::erase_if(windows, [&](xcb_window_t window) { return window == owner || (window & ~mask) != base; });
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  // One round trip for all of them: their WM_CLASS and whether each is mapped.
  std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_window_attributes_cookie_t>> cookies;
  for (const xcb_window_t window : windows)
    cookies.emplace_back(xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                         xcb_get_window_attributes(connection, window));
  std::optional<std::string> mapped, unmapped;
  for (const auto& [classCookie, attributesCookie] : cookies) {
    const PropertyReply reply(xcb_get_property_reply(connection, classCookie, nullptr));
    auto* attributes = xcb_get_window_attributes_reply(connection, attributesCookie, nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    if (!reply || reply->type != XCB_ATOM_STRING || xcb_get_property_value_length(reply.get()) <= 0) continue;
    std::optional<std::string>& slot = viewable ? mapped : unmapped;
    if (!slot)
      slot = std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  }
  takeClass(mapped ? *mapped : unmapped.value_or(""), clues);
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
  AppClues clues;
  readClass(watcher, window, clues);
  const pid_t clientPid = ownerProcess(watcher, window);
  const SelectionOwner client = selectionOwner(clientPid, clues.instance, clues.windowClass);
  // A window of the compositor's own names no application.
  if (client.kind == OwnerKind::displayBridge) return {};
  clues.app = client.app;
  clues.process = client.process;
  clues.pid = clientPid;
  if (!clues.app.name.empty()) return clues;
  const std::string pid = windowProperty(watcher, window, watcher.atoms[windowPidAtom], XCB_ATOM_CARDINAL, 1);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  if (pid.size() == 4 && windowProperty(watcher, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64) == host) {
    uint32_t number = 0;
    std::memcpy(&number, pid.data(), 4);
    if (number > 0 && number <= INT32_MAX) {
      const SelectionOwner process = selectionOwner(static_cast<pid_t>(number), clues.instance, clues.windowClass);
      clues.app = process.app;
      clues.process = process.process;
      clues.pid = static_cast<pid_t>(number);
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
  clues.pid = pid;
  return clues;
}

}  // namespace

// The application a selection came from: its owner's, by its process and its toplevel window's
// WM_CLASS; or, where that cannot be known or is a clipboard tool copying for its user, the
// active window's, else the one whose window the accessibility bus said was activated; for the
// compositor's bridge, which carries a Wayland application's copy, that one first. Else the
// tool's own name, or none for a bridge (the placeholder). A tool that copies for an application
// is one of that application's names.
AppClues sourceOfOwner(Watcher& watcher, xcb_window_t owner) {
  AppClues own;
  readOwnersClass(watcher, owner, own);
  const pid_t ownerPid = ownerProcess(watcher, owner);
  const SelectionOwner process = selectionOwner(ownerPid, own.instance, own.windowClass);
  // The bridge's windows are its own, not those of the Wayland application it copies for.
  if (process.kind == OwnerKind::displayBridge) own = {};
  own.app = process.app;
  own.process = process.process;
  if (process.kind != OwnerKind::displayBridge) own.pid = ownerPid;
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
