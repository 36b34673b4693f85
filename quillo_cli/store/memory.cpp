// Memory for the large buffers that hold a query's results.
#include "quillo_cli/store/memory.h"

#include "quillo_cli/cli.h"

void* allocateLarge(size_t bytes) {
  void* memory;
  if (bytes < kLargePage) {
    memory = std::malloc(bytes);
  } else {
    const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    memory = std::aligned_alloc(kLargePage, rounded);
    if (memory) adviseLargePages(memory, rounded);
  }
  if (!memory && bytes) fail("out of memory");
  return memory;
}
