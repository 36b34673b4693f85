/* A display module of another version than the program's, for the test that it is refused. */
#include "quillo_cli/clipboard/backends.h"

__attribute__((visibility("default"))) const QuilloDisplayModule OTHER_SYMBOL = {OTHER_VERSION, NULL, NULL};
