// For builds without a clipboard backend: copy says so instead of pretending to succeed.
#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/clipboard.h"

void putOnClipboard(const Entry&) { fail("copy: no clipboard support in this build"); }
