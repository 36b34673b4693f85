// Memory for the large buffers that hold a query's results.
#pragma once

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
