// What the files of the Wayland watcher share: the Session record of one connection, the offers
// it holds, and what each file offers the other. Internal to quillo_recorder/wayland*.cpp.
#pragma once

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_cli/clipboard/wayland_registry.h"
#include "quillo_recorder/recorder.h"
#include "quillo_recorder/wayland_windows.h"

namespace recorder_wayland {

struct Session;

// What tells one offer from another across connections, as far as its names can: how many names
// its source offered, and a hash of them all in order.
struct Fingerprint {
  uint32_t count = 0;
  uint64_t hash = 14695981039346656037u;
  bool operator==(const Fingerprint&) const = default;
};

// One live offer: the names its source offered that the recorder may read (their places in
// namesRead(), so that however many names a source offers, an offer holds no more than these
// few). Records are used again once their offer is destroyed: a storm of offers allocates none.
struct Offered {
  Session* session = nullptr;
  void* offer = nullptr;  // null while the record is spare
  std::vector<uint8_t> types;
  Fingerprint fingerprint;
  uint64_t token = 0;  // which selection it is, once it is one
  std::string appId;   // the application id of the window active when it became the selection
};

// Everything the watcher knows of one connection to the display.
struct Session {
  explicit Session(Recorder& recorder) : recorder(recorder) {}
  Recorder& recorder;  // what the watcher hands the selections to, and its options
  wl_display* display = nullptr;
  WaylandGlobals globals;
  Windows windows;  // the desktop's windows, where it tells which is active
  std::vector<std::unique_ptr<Offered>> records;  // every offer's record, live or spare
  std::vector<Offered*> spare;
  void* clipboard = nullptr;         // the newest selections, not yet read
  void* primary = nullptr;
  void* reading = nullptr;           // the offer being read: its slot may move on meanwhile
  uint64_t selections = 0;           // selections so far, each one's token
  uint64_t clipboardToken = 0;       // the clipboard's selection now, 0 when it is empty
  uint64_t recorded = 0;             // the clipboard's selection last handed to the history
  // The clipboard's selection whose owner let it go, unless a newer one has come since: put back
  // once its read has ended, outside the display's callbacks.
  std::optional<uint64_t> vanished;
  bool kept = false;                 // the entry was just put back: its server's selection is ours
  bool watching = false;             // past the selections there before the recorder started
  // Selections replaced before they were read, per line below, whose lines are not written yet:
  // each batch of events gets one write of them all.
  size_t replaced[2][2] = {};
  uint64_t events = 0;               // data-control events so far
  uint64_t asked = 0;                // the events there were at the last sync
  wl_callback* sync = nullptr;       // the sync not answered yet
  Clock::time_point answerBy;
  Clock::time_point nextAsk;         // after events, no sync before this
  Clock::time_point nextCheck;
  bool finished = false;
  bool stop = false;
  bool lost = false;
  bool unanswered = false;  // lost because a sync went unanswered
  // Xwayland's CLIPBOARD, watched where DISPLAY is set for its owners alone (none when it cannot
  // be reached): its owner as last told, the X11 owner whose copy the clipboard's newest entry is,
  // and whether that owner went away since it was last looked at.
  xcb_connection_t* xwayland = nullptr;
  uint8_t xfixesEvent = 0;
  xcb_atom_t x11Clipboard = XCB_ATOM_NONE;
  xcb_window_t x11Owner = XCB_NONE;
  bool x11OwnerNew = false;              // x11Owner took it since the last Wayland selection came,
  Clock::time_point x11OwnerSince;       // when the recorder was told
  uint64_t fromX11Token = 0;             // the Wayland clipboard selection that fromX11Owner's copy is
  xcb_window_t fromX11Owner = XCB_NONE;
  xcb_window_t entryX11Owner = XCB_NONE;
  bool x11OwnerGone = false;
};

// The record of a live offer.
inline Offered& offeredOf(void* offer) {
  return *static_cast<Offered*>(wl_proxy_get_user_data(static_cast<wl_proxy*>(offer)));
}

// --- The connection (wayland.cpp) ---

// Waits for the display, the pipe `fd` (none when -1), a stop signal, a retry of the history or
// `wake`, and dispatches what came from the display. Returns the pipe's events.
short waitOnce(Session& session, int fd, Clock::time_point wake);

// --- Xwayland's CLIPBOARD (wayland_xwayland.cpp) ---

// Connects to $DISPLAY, when set, and watches its CLIPBOARD for the owner's leaving (its window
// destroyed or its client closed). Nothing when the X display cannot be reached or lacks XFixes.
void watchXwayland(Session& session);

// The descriptor to poll for Xwayland's events; -1 when it is not watched.
int xwaylandFd(const Session& session);

// Takes in Xwayland's events without waiting, noting in x11OwnerGone the leaving of the X11 owner
// whose copy the newest entry is. An X display that went away is watched no longer.
void takeXwayland(Session& session);

// Notes, as the Wayland clipboard's selection `token` comes, whether an X11 client took Xwayland's
// CLIPBOARD since the one before, and just before it: its copy is then the one the compositor
// carried to Wayland (one that never reached Wayland, KWin carrying none while no X11 window is
// active, is no Wayland selection's that comes later).
void noteWaylandSelection(Session& session, uint64_t token);

// Notes the X11 owner whose copy the Wayland selection `token`, handed to the history as the
// newest entry, is: none where no X11 client's copy it is (the compositor's bridge, which takes
// the X selection for a Wayland application's copy, never leaves).
void noteX11Owner(Session& session, uint64_t token);

// Closes the connection to Xwayland, if any.
void stopXwayland(Session& session);

// --- Reading (wayland_read.cpp), for ExtDataControl and WlrDataControl ---

// Reads `offer`, the newest selection of `slot` when the read begins, into the history. `kept`
// says that it may be the selection of the server that put the newest entry back.
template <class P>
void readOffer(Session& session, void* const* slot, typename P::Offer* offer, bool kept);

}  // namespace recorder_wayland
