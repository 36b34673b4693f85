// `copy [N]`: an entry back on the system clipboard with its RTF and HTML forms.
#pragma once

#include "quillo_cli/store/entry.h"

// Reads the index after "copy" (1 = newest, the default), fetches that entry and puts it on the
// clipboard. Every failure happens before the clipboard is touched.
void copyToClipboard();

// Puts the entry's text, and its RTF and HTML forms where it has them, on the system clipboard,
// replacing what was there, and returns once they are being served. One implementation per
// platform; fails when no clipboard can be reached.
void putOnClipboard(const Entry& entry);
