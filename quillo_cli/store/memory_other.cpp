// Platforms without large pages on request: ordinary pages.
#include "quillo_cli/store/memory.h"

void adviseLargePages(void*, size_t) {}
