// Following the active window of a Wayland desktop, for the application a selection came from.
#include "quillo_recorder/wayland_windows.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace {

// An application id is a short reverse-DNS name or program name; a longer one is cut here.
constexpr size_t kLongestAppId = 255;

struct Window {
  std::string appId;
  std::string pendingAppId;  // wlroots: takes effect at the next done
  bool pendingActive = false;
};

}  // namespace

struct WindowList {
  zwlr_foreign_toplevel_manager_v1* wlr = nullptr;
  org_kde_plasma_window_management* plasma = nullptr;
  uint32_t plasmaVersion = 0;
  std::map<void*, Window> windows;  // by handle: zwlr_foreign_toplevel_handle_v1 or org_kde_plasma_window
  void* active = nullptr;
  bool wlrHandles = false;  // the handles are wlroots' toplevels
};

namespace {

std::string cut(const char* text) { return std::string(text, strnlen(text, kLongestAppId)); }

// wlroots: a toplevel's title, app_id and state come in pieces, applied together at `done`.
void onTitle(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void onAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
  static_cast<WindowList*>(data)->windows[handle].pendingAppId = cut(appId);
}
void onOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state) {
  bool active = false;
  const auto* states = static_cast<const uint32_t*>(state->data);
  for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i)
    active = active || states[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
  static_cast<WindowList*>(data)->windows[handle].pendingActive = active;
}
void onDone(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  WindowList& list = *static_cast<WindowList*>(data);
  Window& window = list.windows[handle];
  window.appId = window.pendingAppId;
  if (window.pendingActive) list.active = handle;
  else if (list.active == handle) list.active = nullptr;
}
void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  WindowList& list = *static_cast<WindowList*>(data);
  if (list.active == handle) list.active = nullptr;
  list.windows.erase(handle);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
}
void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  static const zwlr_foreign_toplevel_handle_v1_listener listener = {onTitle, onAppId, onOutput, onOutput,
                                                                     onState, onDone, onClosed, onParent};
  static_cast<WindowList*>(data)->windows[handle];
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, data);
}
void onFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
  // The compositor destroys the manager after this; the handles it sent may live on.
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  static_cast<WindowList*>(data)->wlr = nullptr;
}

// Plasma: each change of a window comes on its own.
void onPlasmaTitle(void*, org_kde_plasma_window*, const char*) {}
void onPlasmaAppId(void* data, org_kde_plasma_window* window, const char* appId) {
  static_cast<WindowList*>(data)->windows[window].appId = cut(appId);
}
void onPlasmaState(void* data, org_kde_plasma_window* window, uint32_t flags) {
  WindowList& list = *static_cast<WindowList*>(data);
  if (flags & ORG_KDE_PLASMA_WINDOW_STATE_ACTIVE) list.active = window;
  else if (list.active == window) list.active = nullptr;
}
void onPlasmaInt(void*, org_kde_plasma_window*, int32_t) {}
void onPlasmaUint(void*, org_kde_plasma_window*, uint32_t) {}
void onPlasmaString(void*, org_kde_plasma_window*, const char*) {}
void onPlasmaNothing(void*, org_kde_plasma_window*) {}
// A window's object is only let go of here, never destroyed by request: the numbers of
// org_kde_plasma_window's requests differ between Plasma releases (KWin 5.27 has no `highlight`,
// which the protocol's file now has before `destroy`), and a request the compositor reads as
// another ends the connection. What KWin keeps of a closed window's object is freed with the
// connection.
void onPlasmaUnmapped(void* data, org_kde_plasma_window* window) {
  WindowList& list = *static_cast<WindowList*>(data);
  if (list.active == window) list.active = nullptr;
  list.windows.erase(window);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window));
}
void onPlasmaParent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
void onPlasmaGeometry(void*, org_kde_plasma_window*, int32_t, int32_t, uint32_t, uint32_t) {}
void onPlasmaMenu(void*, org_kde_plasma_window*, const char*, const char*) {}

void listenToPlasmaWindow(WindowList& list, org_kde_plasma_window* window) {
  static const org_kde_plasma_window_listener listener = {
      onPlasmaTitle,   onPlasmaAppId,    onPlasmaState,   onPlasmaInt,      onPlasmaString,   onPlasmaUnmapped,
      onPlasmaNothing, onPlasmaParent,   onPlasmaGeometry, onPlasmaNothing, onPlasmaUint,     onPlasmaString,
      onPlasmaString,  onPlasmaMenu,     onPlasmaString,  onPlasmaString,   onPlasmaString};
  list.windows[window];
  org_kde_plasma_window_add_listener(window, &listener, &list);
}

void onShowDesktop(void*, org_kde_plasma_window_management*, uint32_t) {}
// From version 13 on each window comes twice, by number and by uuid; the uuid is followed then.
void onWindow(void* data, org_kde_plasma_window_management* manager, uint32_t id) {
  WindowList& list = *static_cast<WindowList*>(data);
  if (list.plasmaVersion < ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION)
    listenToPlasmaWindow(list, org_kde_plasma_window_management_get_window(manager, id));
}
void onStacking(void*, org_kde_plasma_window_management*, wl_array*) {}
void onStackingUuids(void*, org_kde_plasma_window_management*, const char*) {}
void onWindowWithUuid(void* data, org_kde_plasma_window_management* manager, uint32_t, const char* uuid) {
  listenToPlasmaWindow(*static_cast<WindowList*>(data), org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}

}  // namespace

void WindowListDeleter::operator()(WindowList* list) const {
  for (auto& [handle, window] : list->windows) {
    if (list->wlrHandles) zwlr_foreign_toplevel_handle_v1_destroy(static_cast<zwlr_foreign_toplevel_handle_v1*>(handle));
    else wl_proxy_destroy(static_cast<wl_proxy*>(handle));
  }
  if (list->wlr) zwlr_foreign_toplevel_manager_v1_destroy(list->wlr);
  if (list->plasma) org_kde_plasma_window_management_destroy(list->plasma);
  delete list;
}

void bindWindows(Windows& windows, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (!windows) windows.reset(new WindowList);
  WindowList& list = *windows;
  if (list.wlr || list.wlrHandles || list.plasma) return;  // one list, the first the registry offers
  if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {onToplevel, onFinished};
    const uint32_t bound = std::min<uint32_t>(version, zwlr_foreign_toplevel_manager_v1_interface.version);
    list.wlr = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, bound));
    zwlr_foreign_toplevel_manager_v1_add_listener(list.wlr, &listener, &list);
    list.wlrHandles = true;
  } else if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) == 0) {
    static const org_kde_plasma_window_management_listener listener = {onShowDesktop, onWindow, onStacking,
                                                                        onStackingUuids, onWindowWithUuid};
    list.plasmaVersion = std::min<uint32_t>(version, org_kde_plasma_window_management_interface.version);
    list.plasma = static_cast<org_kde_plasma_window_management*>(
        wl_registry_bind(registry, name, &org_kde_plasma_window_management_interface, list.plasmaVersion));
    org_kde_plasma_window_management_add_listener(list.plasma, &listener, &list);
  }
}

const std::string& activeAppId(const Windows& windows) {
  static const std::string none;
  if (!windows || !windows->active) return none;
  const auto found = windows->windows.find(windows->active);
  return found == windows->windows.end() ? none : found->second.appId;
}

std::string windowsProtocol(const Windows& windows) {
  if (!windows) return "";
  if (windows->wlrHandles) return zwlr_foreign_toplevel_manager_v1_interface.name;
  if (windows->plasma) return org_kde_plasma_window_management_interface.name;
  return "";
}
