/* A display module of another version than the program's, for the test that it is refused. */
#include <stddef.h>
#include <stdint.h>

struct OtherModule {
  uint32_t version;
  void* serve[2];
};

__attribute__((visibility("default"))) const struct OtherModule OTHER_SYMBOL = {OTHER_VERSION, {NULL, NULL}};
