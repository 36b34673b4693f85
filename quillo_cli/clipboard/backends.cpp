// The entry point of the display backends module.
#include "quillo_cli/clipboard/backends.h"

#include "quillo_cli/clipboard/wayland.h"
#include "quillo_cli/clipboard/x11.h"

extern "C" __attribute__((visibility("default"))) const DisplayBackends quilloDisplayBackends = {serveWayland,
                                                                                                 serveX11};
