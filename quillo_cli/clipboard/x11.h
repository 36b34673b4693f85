// The clipboard on an X11 display, through libxcb.
#pragma once

#include <xcb/xcb.h>

#include <string>
#include <string_view>
#include <vector>

#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/clipboard/serve.h"

// Connects to $DISPLAY, takes CLIPBOARD with a server timestamp, confirms it, reports ready and
// serves the forms (INCR for large ones) until another client owns CLIPBOARD or a clipboard
// manager has saved them. Returns why it could not take the clipboard, or "" after serving.
std::string serveX11(const std::vector<Form>& forms, Readiness& readiness);
// The same, for the recorder's keeper: CLIPBOARD is taken only while nobody owns it (checked and
// taken under a server grab), so that a copy made since its owner went away stands; and with
// `since`, the time of the selection that went away, so that a copy whose key press came after
// that selection still takes the clipboard from this server. No clipboard manager is asked to save
// it: the recorder is that manager, and holds the entry already.
std::string keepX11(const std::vector<Form>& forms, xcb_timestamp_t since, Readiness& readiness);
// The same, over a desktop's keeper that offered the entry again with fewer forms at the time
// `over`: CLIPBOARD is taken with that very time, which the X server refuses once a newer copy owns
// it, whoever owns it now.
std::string replaceOnX11(const std::vector<Form>& forms, xcb_timestamp_t over, Readiness& readiness);

// Tells the requestor that its selection request is answered: `property` holds the answer, or
// XCB_ATOM_NONE refuses it. Only the SelectionNotify: what goes in the property is the caller's.
void sendSelectionNotify(xcb_connection_t* connection, const xcb_selection_request_event_t& request,
                         xcb_atom_t property);

// Interns every name in one round trip; XCB_ATOM_NONE for a name the server did not answer.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection, const std::vector<std::string_view>& names);
