// Memory for the large buffers that hold a query's results.
#include "quillo_cli/store/memory.h"

#include <signal.h>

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

namespace {

void* touchPages(void* argument) {
  const auto& ahead = *static_cast<const ResidentAhead*>(argument);
  auto* bytes = static_cast<volatile char*>(ahead.bytes);
  for (size_t offset = 0; offset < ahead.size; offset += 4096) bytes[offset] = 0;
  return nullptr;
}

}  // namespace

void prepareAhead(ResidentAhead& ahead, size_t bytes) {
  dropAhead(ahead);
  const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  ahead.bytes = std::aligned_alloc(kLargePage, rounded);
  if (!ahead.bytes) return;
  adviseLargePages(ahead.bytes, rounded);
  ahead.size = bytes;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, 64 << 10);
  // Signals are the program's own business: the helper thread, which inherits this mask, takes none.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  ahead.touching = pthread_create(&ahead.thread, &attributes, touchPages, &ahead) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
}

void* takeAhead(ResidentAhead& ahead) {
  if (ahead.touching) pthread_join(ahead.thread, nullptr);
  void* bytes = ahead.bytes;
  ahead = {};
  return bytes;
}

void dropAhead(ResidentAhead& ahead) { std::free(takeAhead(ahead)); }
