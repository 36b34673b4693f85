// Large pages on Linux: transparent huge pages, when the kernel offers them on request.
#include <sys/mman.h>

#include "quillo_cli/store/memory.h"

void adviseLargePages(void* address, size_t bytes) { madvise(address, bytes, MADV_HUGEPAGE); }
