// Memory for the large buffers that hold a query's results.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdlib>

// Asks the system to back [address, address + bytes) with large pages where it can, so that
// filling hundreds of megabytes costs a few hundred page faults instead of a hundred thousand.
// `address` is aligned to kLargePage. One implementation per platform.
void adviseLargePages(void* address, size_t bytes);

inline constexpr size_t kLargePage = 2 << 20;

// Allocates `bytes` (free them with std::free); an allocation of a large page or more is
// aligned to one and advised. Fails with "out of memory" rather than returning null.
void* allocateLarge(size_t bytes);

// Fresh memory that a helper thread makes resident while the caller works on something else, so
// that the caller's first writes to it wait on no page fault. Where the memory or the thread
// cannot be had, there simply is none: nothing fails.
struct ResidentAhead {
  void* bytes = nullptr;
  size_t size = 0;
  bool touching = false;  // the helper thread runs
  pthread_t thread{};
};

// Starts making `bytes` of fresh memory resident; what `ahead` held before is let go of.
void prepareAhead(ResidentAhead& ahead, size_t bytes);

// Waits until the memory is resident and hands it over (free it with std::free); null when
// there is none. `ahead` is empty afterwards.
void* takeAhead(ResidentAhead& ahead);

// Waits for the helper thread and frees the memory.
void dropAhead(ResidentAhead& ahead);

// A standard allocator over allocateLarge, for containers that grow large.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(allocateLarge(count * sizeof(T))); }
  void deallocate(T* memory, size_t) { std::free(memory); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const { return true; }
};
