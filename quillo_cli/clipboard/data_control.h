// The two Wayland data-control protocols, ext-data-control-v1 and wlr-data-control-unstable-v1:
// the same in shape, so these two records let one template drive either, to serve a selection
// (copy's server) or to read one (the recorder).
#pragma once

#include <wayland-client.h>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

struct ExtDataControl {
  using Manager = ext_data_control_manager_v1;
  using Device = ext_data_control_device_v1;
  using Source = ext_data_control_source_v1;
  using Offer = ext_data_control_offer_v1;
  using DeviceListener = ext_data_control_device_v1_listener;
  using SourceListener = ext_data_control_source_v1_listener;
  using OfferListener = ext_data_control_offer_v1_listener;
  static Source* createSource(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
  static Device* getDevice(Manager* m, wl_seat* seat) { return ext_data_control_manager_v1_get_data_device(m, seat); }
  static void offer(Source* source, const char* type) { ext_data_control_source_v1_offer(source, type); }
  static void setSelection(Device* device, Source* source) { ext_data_control_device_v1_set_selection(device, source); }
  static void receive(Offer* offer, const char* type, int fd) { ext_data_control_offer_v1_receive(offer, type, fd); }
  static void listen(Source* source, const SourceListener* l, void* data) { ext_data_control_source_v1_add_listener(source, l, data); }
  static void listen(Device* device, const DeviceListener* l, void* data) { ext_data_control_device_v1_add_listener(device, l, data); }
  static void listen(Offer* offer, const OfferListener* l, void* data) { ext_data_control_offer_v1_add_listener(offer, l, data); }
  static void destroy(Source* source) { ext_data_control_source_v1_destroy(source); }
  static void destroy(Device* device) { ext_data_control_device_v1_destroy(device); }
  static void destroy(Offer* offer) { ext_data_control_offer_v1_destroy(offer); }
};

struct WlrDataControl {
  using Manager = zwlr_data_control_manager_v1;
  using Device = zwlr_data_control_device_v1;
  using Source = zwlr_data_control_source_v1;
  using Offer = zwlr_data_control_offer_v1;
  using DeviceListener = zwlr_data_control_device_v1_listener;
  using SourceListener = zwlr_data_control_source_v1_listener;
  using OfferListener = zwlr_data_control_offer_v1_listener;
  static Source* createSource(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
  static Device* getDevice(Manager* m, wl_seat* seat) { return zwlr_data_control_manager_v1_get_data_device(m, seat); }
  static void offer(Source* source, const char* type) { zwlr_data_control_source_v1_offer(source, type); }
  static void setSelection(Device* device, Source* source) { zwlr_data_control_device_v1_set_selection(device, source); }
  static void receive(Offer* offer, const char* type, int fd) { zwlr_data_control_offer_v1_receive(offer, type, fd); }
  static void listen(Source* source, const SourceListener* l, void* data) { zwlr_data_control_source_v1_add_listener(source, l, data); }
  static void listen(Device* device, const DeviceListener* l, void* data) { zwlr_data_control_device_v1_add_listener(device, l, data); }
  static void listen(Offer* offer, const OfferListener* l, void* data) { zwlr_data_control_offer_v1_add_listener(offer, l, data); }
  static void destroy(Source* source) { zwlr_data_control_source_v1_destroy(source); }
  static void destroy(Device* device) { zwlr_data_control_device_v1_destroy(device); }
  static void destroy(Offer* offer) { zwlr_data_control_offer_v1_destroy(offer); }
};
