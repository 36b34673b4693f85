// The storage behind a list of entries.
#include "quillo_cli/store/entry.h"

#include <cstring>

std::string_view keep(Entries& entries, std::string_view bytes) {
  constexpr size_t kBlock = 4 << 20;
  const size_t size = bytes.size();
  if (size == 0) return {};
  char* copy;
  if (size > kBlock / 4) {
    // A large value gets a block of its own, so that shared blocks waste little at their ends.
    copy = static_cast<char*>(allocateLarge(size));
    entries.storage.emplace_back(copy, &std::free);
  } else {
    if (entries.unusedSize < size) {
      char* block = static_cast<char*>(allocateLarge(kBlock));
      entries.storage.emplace_back(block, &std::free);
      entries.unused = entries.storage.back().get();
      entries.unusedSize = kBlock;
    }
    copy = entries.unused;
    entries.unused += size;
    entries.unusedSize -= size;
  }
  std::memcpy(copy, bytes.data(), size);
  return {copy, size};
}
