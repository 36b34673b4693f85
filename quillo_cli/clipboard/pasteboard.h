/* The C interface of the pasteboard module (AppKit on macOS), which only `copy` loads, so that
   no other command pays for loading AppKit: plain C records and a version number, as for the
   display backends module on Linux. */
#pragma once

#include "quillo_cli/clipboard/backends.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a record below or the meaning of a call changes. */
#define QUILLO_PASTEBOARD_MODULE_VERSION 1u

/* The module's one exported symbol, a struct QuilloPasteboardModule. */
#define QUILLO_PASTEBOARD_MODULE_SYMBOL "quilloPasteboardModule"

/* Replaces the general pasteboard's contents with `forms`, whose types are "text", "rtf" and
   "html" (text and HTML as well-formed UTF-8, RTF as bytes). Returns 0 once the pasteboard holds
   them; otherwise writes why, NUL-terminated and cut to `reasonSize`, to `reason` and returns 1.
   Everything that can fail before the pasteboard is touched happens before it is. */
typedef int (*QuilloPut)(const QuilloForm* forms, size_t count, char* reason, size_t reasonSize);

typedef struct QuilloPasteboardModule {
  uint32_t version; /* first in every version, so that any program can read it */
  QuilloPut put;
} QuilloPasteboardModule;

#ifdef __cplusplus
}
#endif
