// The Wayland globals a data-control client binds, from one registry listener shared by copy's
// server, the recorder and the suite's clipboard owners.
#pragma once

#include <cstdint>
#include <functional>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct ext_data_control_manager_v1;
struct zwlr_data_control_manager_v1;

// What the registry announced and was bound: the first seat, and each data-control manager the
// compositor offers (ext-data-control is preferred where both are). Fill in `wlrMostVersion` and
// `other` before listening; the record must stay where it is while the registry can announce.
struct WaylandGlobals {
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  ext_data_control_manager_v1* extManager = nullptr;
  zwlr_data_control_manager_v1* wlrManager = nullptr;
  // The highest wlr-data-control version wanted (version 2 adds the primary selection), and the
  // one bound: the lower of that and the compositor's.
  uint32_t wlrMostVersion = 1;
  uint32_t wlrVersion = 0;
  // Called with every other global, for a caller that binds more (the recorder's window list).
  std::function<void(wl_registry* registry, uint32_t name, const char* interface, uint32_t version)> other;
};

// Gets the display's registry and listens to it into `globals`. The globals are bound as the
// announcements are dispatched: after the caller's next round trip, or its own sync, is answered.
void listenToGlobals(wl_display* display, WaylandGlobals& globals);

// Destroys what was bound, and the registry; the settings stay.
void destroyGlobals(WaylandGlobals& globals);
