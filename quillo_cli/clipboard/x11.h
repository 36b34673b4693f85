// The clipboard on an X11 display, through libxcb.
#pragma once

#include <string>
#include <vector>

#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/clipboard/serve.h"

// Connects to $DISPLAY, takes CLIPBOARD with a server timestamp, confirms it, reports ready and
// serves the forms (INCR for large ones) until another client owns CLIPBOARD or a clipboard
// manager has saved them. Returns why it could not take the clipboard, or "" after serving.
std::string serveX11(const std::vector<Form>& forms, Readiness& readiness);
