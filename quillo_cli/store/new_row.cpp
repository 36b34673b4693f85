// A fresh row id and the current time, shared by `add` and the recorder.
#include "quillo_cli/store/new_row.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "quillo_cli/cli.h"

std::string newUuid() {
  unsigned char bytes[16];
  if (getentropy(bytes, sizeof bytes) != 0) fail(std::string("could not make an id: ") + std::strerror(errno));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[bytes[i] >> 4];
    uuid += kHex[bytes[i] & 0x0F];
  }
  return uuid;
}

double now() {
  timespec time;
  clock_gettime(CLOCK_REALTIME, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}
