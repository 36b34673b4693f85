// The CLIPBOARD_MANAGER role on X11: taken at start unless another manager holds it (and let go of
// or taken when keeping is turned off or on), its TARGETS answered, and SAVE_TARGETS answered once
// the quitting application's clipboard is recorded.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillo_cli/clipboard/x11.h"
#include "quillo_cli/clipboard/x11_connection.h"
#include "quillo_recorder/x11_watcher.h"

namespace recorder_x11 {
namespace {

// The most SAVE_TARGETS requests that wait for their answer; more at once are refused.
constexpr size_t mostSaves = 32;

void reply(Watcher& watcher, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  sendSelectionNotify(watcher.connection, request, property);
  xcb_flush(watcher.connection);
}

}  // namespace

// A request to CLIPBOARD_MANAGER: its TARGETS at once; SAVE_TARGETS, an application that quits
// asking for its clipboard to be saved, once every change seen so far has been read.
void answerManager(Watcher& watcher, xcb_selection_request_event_t request) {
  // Clients older than ICCCM 2 name no property; they expect the target's name.
  if (request.property == XCB_ATOM_NONE) request.property = request.target;
  if (!watcher.manager || request.selection != watcher.atoms[managerAtom] || request.owner != watcher.window)
    return reply(watcher, request, XCB_ATOM_NONE);
  if (request.target == watcher.atoms[targetsAtom]) {
    const xcb_atom_t targets[] = {watcher.atoms[targetsAtom], watcher.atoms[saveTargetsAtom]};
    xcb_change_property(watcher.connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM,
                        32, 2, targets);
    return reply(watcher, request, request.property);
  }
  if (request.target == watcher.atoms[saveTargetsAtom] && watcher.saves.size() < mostSaves) {
    watcher.saves.push_back(request);
    return;
  }
  reply(watcher, request, XCB_ATOM_NONE);
}

// Every change seen so far has been read: the waiting SAVE_TARGETS requests are told whether the
// clipboard they own went into the history (or waits for it), which is all the saving the
// recorder does; the entry comes back when its owner quits. A selection left out is refused, so
// that its owner keeps serving it.
void answerSaves(Watcher& watcher) {
  // With keeping off (--no-keep, or settings read again) nothing comes back when the owner quits.
  const bool saved =
      watcher.recorder.options.keep && watcher.clipboardNow && watcher.clipboardNow == watcher.recorded;
  for (const xcb_selection_request_event_t& request : watcher.saves) {
    // A side-effect target's result: an empty property of type NULL.
    if (saved)
      xcb_change_property(watcher.connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                          watcher.atoms[nullAtom], 32, 0, nullptr);
    reply(watcher, request, saved ? request.property : xcb_atom_t{XCB_ATOM_NONE});
  }
  watcher.saves.clear();
}

// Takes CLIPBOARD_MANAGER, as a manager selection is taken, unless another client holds it: then
// that clipboard manager is left in charge, with one line.
void becomeManager(Watcher& watcher, xcb_window_t root, std::optional<xcb_timestamp_t> time) {
  xcb_connection_t* connection = watcher.connection;
  const auto ownerOf = [&] {
    const std::unique_ptr<xcb_get_selection_owner_reply_t, Free> reply(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, watcher.atoms[managerAtom]), nullptr));
    return reply ? reply->owner : xcb_window_t{XCB_NONE};
  };
  xcb_window_t owner = ownerOf();
  if (owner == XCB_NONE) {
    if (!time) time = serverTime(connection, watcher.window, watcher.atoms[timeProbeAtom]);
    xcb_set_selection_owner(connection, watcher.window, watcher.atoms[managerAtom], *time);
    owner = ownerOf();
    watcher.manager = owner == watcher.window;
    if (watcher.manager) {
      xcb_client_message_event_t message;
      std::memset(&message, 0, sizeof message);
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = root;
      message.type = watcher.atoms[managerMessageAtom];
      message.data.data32[0] = *time;
      message.data.data32[1] = watcher.atoms[managerAtom];
      message.data.data32[2] = watcher.window;
      xcb_send_event(connection, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&message));
      xcb_flush(connection);
      return;
    }
  }
  if (owner != XCB_NONE)
    logLine("another clipboard manager owns CLIPBOARD_MANAGER: " + clientName(watcher, owner) +
            "; applications that quit hand their clipboard to it");
}

void leaveManager(Watcher& watcher) {
  if (!std::exchange(watcher.manager, false)) return;
  xcb_set_selection_owner(watcher.connection, XCB_NONE, watcher.atoms[managerAtom], XCB_CURRENT_TIME);
  answerSaves(watcher);
  xcb_flush(watcher.connection);
}

}  // namespace recorder_x11
