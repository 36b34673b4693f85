// quillo-recorder against the suite's hostile owners on wayland.
#include "tests/recorder_fixture.h"
