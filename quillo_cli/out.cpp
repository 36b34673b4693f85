// The output buffer behind every renderer.
#include "quillo_cli/out.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quillo_cli/cli.h"

namespace {

constexpr size_t kCapacity = 1 << 16;
char buffer[kCapacity];
size_t used = 0;

void writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      used = 0;  // fail flushes again: nothing is left to write
      fail(std::string("could not write output: ") + std::strerror(error));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void out(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() <= kCapacity - used) {
    std::memcpy(buffer + used, bytes.data(), bytes.size());
    used += bytes.size();
    return;
  }
  flushOut();
  if (bytes.size() >= kCapacity) {
    writeAll(bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  used = bytes.size();
}

void out(char c) {
  if (used == kCapacity) flushOut();
  buffer[used++] = c;
}

void flushOut() {
  const size_t size = used;
  used = 0;
  writeAll(buffer, size);
}
