// quillo-recorder against the suite's hostile owners on x11.
#include "tests/recorder_fixture.h"
