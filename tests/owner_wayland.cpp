// The suite's hostile clipboard owners on Wayland, through data-control.
#include "tests/test_owner.h"

int hostileWayland(const std::vector<std::string>&) { return 2; }
