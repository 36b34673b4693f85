// A Wayland display with a seat and wlr-data-control and nothing else, which ends every
// data-control device it has given out once a selection has been set on it for a moment, as a
// compositor does when its seat goes away. Sway cannot be made to do that on demand.
// Usage: finishing_compositor <runtime dir>   It prints the socket's name and a line feed once it
// accepts clients, and runs until it is stopped.
#include <unistd.h>
#include <wayland-server.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace {

wl_event_loop* loop = nullptr;
std::vector<wl_resource*> devices;
wl_event_source* finishTimer = nullptr;

void destroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

void forget(wl_resource* device) { std::erase(devices, device); }

int finishDevices(void*) {
  for (wl_resource* device : devices) zwlr_data_control_device_v1_send_finished(device);
  return 0;
}

void offer(wl_client*, wl_resource*, const char*) {}

const struct zwlr_data_control_source_v1_interface sourceRequests = {offer, destroyResource};

void setSelection(wl_client*, wl_resource*, wl_resource*) { wl_event_source_timer_update(finishTimer, 500); }

const struct zwlr_data_control_device_v1_interface deviceRequests = {setSelection, destroyResource, setSelection};

void createSource(wl_client* client, wl_resource* manager, uint32_t id) {
  wl_resource* source = wl_resource_create(client, &zwlr_data_control_source_v1_interface,
                                           wl_resource_get_version(manager), id);
  wl_resource_set_implementation(source, &sourceRequests, nullptr, nullptr);
}

void getDevice(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
  wl_resource* device = wl_resource_create(client, &zwlr_data_control_device_v1_interface,
                                           wl_resource_get_version(manager), id);
  wl_resource_set_implementation(device, &deviceRequests, nullptr, forget);
  devices.push_back(device);
}

const struct zwlr_data_control_manager_v1_interface managerRequests = {createSource, getDevice, destroyResource};

void bindManager(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* manager = wl_resource_create(client, &zwlr_data_control_manager_v1_interface, version, id);
  wl_resource_set_implementation(manager, &managerRequests, nullptr, nullptr);
}

// A seat is all a data-control client asks for; none of its requests come.
void bindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || setenv("XDG_RUNTIME_DIR", argv[1], 1) != 0) return 2;
  wl_display* display = wl_display_create();
  const char* socket = display ? wl_display_add_socket_auto(display) : nullptr;
  if (!socket) return 1;
  loop = wl_display_get_event_loop(display);
  finishTimer = wl_event_loop_add_timer(loop, finishDevices, nullptr);
  wl_global_create(display, &wl_seat_interface, 1, nullptr, bindSeat);
  wl_global_create(display, &zwlr_data_control_manager_v1_interface, 2, nullptr, bindManager);
  std::printf("%s\n", socket);
  std::fflush(stdout);
  wl_display_run(display);
  return 0;
}
