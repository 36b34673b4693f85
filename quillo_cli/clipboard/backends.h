/* The C interface of the display backends module (quillo-cli-clipboard.so), which only the
   clipboard server loads: plain C records and a version number, so that the program and the
   module share no C++ objects and may each bring their own C++ runtime. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a record below or the meaning of a call changes; the program loads only a
   module of its own version. */
#define QUILLO_DISPLAY_MODULE_VERSION 2u

/* The module's one exported symbol, a struct QuilloDisplayModule. */
#define QUILLO_DISPLAY_MODULE_SYMBOL "quilloDisplayModule"

/* One form: its type name and the bytes served under it, neither NUL-terminated. */
typedef struct QuilloForm {
  const char* type;
  size_t typeLength;
  const char* bytes;
  size_t size;
} QuilloForm;

/* The server's side of the channel on which it tells the waiting `copy` how taking the clipboard
   went: `fd` until it has reported, then -1 and `reported` 1. */
typedef struct QuilloReadiness {
  int fd;
  int reported;
} QuilloReadiness;

/* Takes the clipboard with `forms`, reports ready through `readiness` and serves until another
   client owns the clipboard. Returns 0 after serving (or after losing the clipboard to a newer
   owner); otherwise writes why it could not take the clipboard, NUL-terminated and cut to
   `reasonSize`, to `reason` and returns 1. */
typedef int (*QuilloServe)(const QuilloForm* forms, size_t count, QuilloReadiness* readiness, char* reason,
                           size_t reasonSize);

typedef struct QuilloDisplayModule {
  uint32_t version; /* first in every version, so that any program can read it */
  QuilloServe serveWayland;
  QuilloServe serveX11;
} QuilloDisplayModule;

#ifdef __cplusplus
}
#endif
