// The clipboard on a Wayland compositor, through the data-control protocols.
#pragma once

#include <string>
#include <vector>

#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/clipboard/serve.h"

// Connects to $WAYLAND_DISPLAY, sets the seat's selection through ext-data-control (or
// wlr-data-control where that is all there is), reports ready and writes every requested form
// until the selection is cancelled. Returns why it could not take the clipboard, or "" after serving.
std::string serveWayland(const std::vector<Form>& forms, Readiness& readiness);
// The same, for the recorder's keeper: the clipboard is taken only when it is empty as the
// compositor first tells it, so that a copy made since its owner went away stands.
std::string keepWayland(const std::vector<Form>& forms, Readiness& readiness);
// The same, over the selection that a desktop's keeper made, or that the compositor goes on
// offering for an owner gone: the clipboard is taken only while its selection, as the compositor
// first tells it, offers of the names `known` exactly `over`, in that order, so that a copy made
// since stands.
std::string replaceOnWayland(const std::vector<Form>& forms, const std::vector<std::string>& over,
                             const std::vector<std::string_view>& known, Readiness& readiness);
