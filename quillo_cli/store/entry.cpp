// The storage behind a list of entries.
#include "quillo_cli/store/entry.h"

#include <algorithm>
#include <cstring>

std::string_view keep(Entries& entries, std::string_view bytes) {
  constexpr size_t kLargestBlock = 4 << 20;
  const size_t size = bytes.size();
  if (size == 0) return {"", 0};
  char* copy;
  if (size > kLargestBlock / 4) {
    // A large value gets a block of its own, so that shared blocks waste little at their ends.
    copy = static_cast<char*>(allocateLarge(size));
    entries.storage.emplace_back(copy, &std::free);
  } else {
    if (entries.unusedSize < size) {
      // Blocks double from 64 KiB up to the largest, so that a short result costs no more than it
      // needs; blocks of single large values do not count.
      const size_t doublings = std::min<size_t>(entries.sharedBlocks++, 6);
      const size_t block = std::max(size, std::min(kLargestBlock, size_t{64 << 10} << doublings));
      entries.storage.emplace_back(static_cast<char*>(allocateLarge(block)), &std::free);
      entries.unused = entries.storage.back().get();
      entries.unusedSize = block;
    }
    copy = entries.unused;
    entries.unused += size;
    entries.unusedSize -= size;
  }
  std::memcpy(copy, bytes.data(), size);
  return {copy, size};
}
