// Binding the seat and the data-control managers as the registry announces them.
#include "quillo_cli/clipboard/wayland_registry.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "quillo_cli/clipboard/data_control.h"

namespace {

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  WaylandGlobals& globals = *static_cast<WaylandGlobals*>(data);
  if (!globals.seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    globals.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
    globals.extManager = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    globals.wlrVersion = std::min(version, globals.wlrMostVersion);
    globals.wlrManager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, globals.wlrVersion));
  } else if (globals.other) {
    globals.other(registry, name, interface, version);
  }
}

// A device whose seat goes away is told so by its own finished event.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

}  // namespace

void listenToGlobals(wl_display* display, WaylandGlobals& globals) {
  static const wl_registry_listener listener = {onGlobal, onGlobalRemove};
  globals.registry = wl_display_get_registry(display);
  wl_registry_add_listener(globals.registry, &listener, &globals);
}

void destroyGlobals(WaylandGlobals& globals) {
  if (globals.extManager) ext_data_control_manager_v1_destroy(globals.extManager);
  if (globals.wlrManager) zwlr_data_control_manager_v1_destroy(globals.wlrManager);
  if (globals.seat) wl_seat_destroy(globals.seat);
  if (globals.registry) wl_registry_destroy(globals.registry);
  globals.registry = nullptr;
  globals.seat = nullptr;
  globals.extManager = nullptr;
  globals.wlrManager = nullptr;
  globals.wlrVersion = 0;
}
