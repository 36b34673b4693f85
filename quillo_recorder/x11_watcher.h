// What the files of the X11 watcher share: the Watcher record, the events it takes in, and what
// each file offers the others. Internal to quillo_recorder/x11*.cpp.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillo_recorder/accessibility.h"
#include "quillo_recorder/recorder.h"
#include "quillo_recorder/source_app.h"

namespace recorder_x11 {

// The properties of the requestor window that reads take in turn: each read gets one no earlier
// read can still be writing to, and the server's table of atoms stays the same size however long
// the recorder runs.
constexpr size_t propertyCount = 64;

// The atoms every file of the watcher uses, interned once at start.
enum AtomIndex {
  clipboardAtom,
  primaryAtom,
  targetsAtom,
  incrAtom,
  utf8Atom,
  managerAtom,
  saveTargetsAtom,
  nullAtom,
  managerMessageAtom,
  timeProbeAtom,
  activeWindowAtom,
  windowPidAtom,
  clientListAtom,
  windowManagerAtom,
  atomCount
};

struct Free {
  void operator()(void* p) const { free(p); }
};
using Event = std::unique_ptr<xcb_generic_event_t, Free>;
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, Free>;
using Change = xcb_xfixes_selection_notify_event_t;

// A property whose read was given up, perhaps in the middle of an INCR transfer: its new values
// are deleted unread until the owner sends its empty last piece, so that the owner finishes
// cleanly and goes on serving others. No deadline ends a drain: an owner still sending, only
// slowly (a loaded machine, a large text, a recorder that was stopped), would wait for ever for a
// deletion that never came. A drain costs nothing while its owner is silent; its property is
// taken back for a new read only when every other property of the pool is draining too.
struct Drain {
  xcb_atom_t property = 0;
};

// A clear of CLIPBOARD (SetSelectionOwner to None) as RECORD reported it: the client's resource
// id base, the request's time (0 for CurrentTime) and the server's time when it came.
struct ClearRequest {
  uint32_t client = 0;
  xcb_timestamp_t time = 0;
  xcb_timestamp_t at = 0;
};

// Everything the watcher knows of one connection to the display.
struct Watcher {
  explicit Watcher(Recorder& recorder) : recorder(recorder) {}
  Recorder& recorder;  // what the watcher hands the selections to, and its options
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  // The requestor of every read, kept for the whole run: an owner may write to it long after
  // its read was given up.
  xcb_window_t window = 0;
  xcb_atom_t atoms[atomCount] = {};
  std::vector<xcb_atom_t> properties;
  size_t nextProperty = 0;
  // Every name planReading may choose, interned once, so that no offered atom needs its name asked.
  std::vector<std::pair<xcb_atom_t, std::string>> known;
  uint8_t xfixesEvent = 0;
  bool resources = false;                // the server has X-Resource 1.2 (client ids)
  std::optional<Change> waiting[2];      // the newest owner change of CLIPBOARD and PRIMARY, not read yet
  // The clipboard's selection that its waiting change replaced (none when nobody owned it then):
  // only a change made over the newest entry's own selection can be its application's clear.
  std::optional<xcb_timestamp_t> waitingOver;
  std::vector<Drain> drains;             // oldest first
  // The clipboard's selection now (its timestamp; none while nobody owns it), and the one last
  // handed to the history: an application that quits is told its clipboard is saved when these
  // are the same, and the entry is put back when the owner of the recorded one goes away.
  std::optional<xcb_timestamp_t> clipboardNow;
  std::optional<xcb_timestamp_t> recorded;
  xcb_window_t recordedOwner = 0;  // the owner of the selection `recorded`
  // takenByTheDesktop's answer for an owner of the clipboard's latest change, asked once per change.
  std::optional<std::pair<xcb_window_t, bool>> desktopOwns;
  uint32_t idMask = 0;             // what of a resource id is the client's own part (the setup's mask)
  // RECORD's reports of every client's clears, on a connection of their own (none when the server
  // lacks RECORD), and those not yet matched with the owner change they made, oldest first.
  xcb_connection_t* ownerRequests = nullptr;
  unsigned int ownerRequestsSequence = 0;
  std::deque<ClearRequest> clears;
  std::optional<Change> cleared;  // the clipboard's newest clear (owner None), not taken in yet
  std::optional<xcb_timestamp_t> clearedOver;  // the selection that clear replaced, as waitingOver
  // The selection last put back: its server takes the clipboard with that selection's own time,
  // so a clipboard of that time is the recorder's own entry again, not a selection to read. One
  // is enough: the next is put back only once the clipboard has changed after it.
  std::optional<xcb_timestamp_t> putBack;
  bool manager = false;  // the recorder holds CLIPBOARD_MANAGER
  // The options the watcher last followed: whether PRIMARY's changes are selected, and whether
  // CLIPBOARD_MANAGER is wanted; a probe of the server's time was sent to take it with.
  bool primary = false;
  bool keep = false;
  bool askedTime = false;
  std::vector<xcb_selection_request_event_t> saves;  // SAVE_TARGETS requests not answered yet
  // The window activations applications tell the accessibility bus, for naming a Wayland
  // application's copy that the compositor's bridge carries; null without that bus.
  Accessibility accessibility;
  bool stop = false;
  bool lost = false;
};

// One selection being read.
struct Reading {
  xcb_atom_t selection = 0;
  int slot = 0;  // its place in Watcher::waiting
  xcb_timestamp_t time = 0;
};

// CLIPBOARD's place in Watcher::waiting (0), or PRIMARY's (1).
inline int slotOf(const Watcher& watcher, xcb_atom_t selection) {
  return selection == watcher.atoms[clipboardAtom] ? 0 : 1;
}

// How log lines name the selection of `slot`.
// What of the resource id `id` names the client that made it.
inline uint32_t clientOf(const Watcher& watcher, uint32_t id) { return id & ~watcher.idMask; }

inline const char* selectionName(int slot) { return slot == 0 ? "clipboard" : "primary selection"; }

// Whether `change` is a client taking the selection, not its owner leaving it.
inline bool isNewSelection(const Change& change) {
  return change.owner != XCB_NONE && change.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
}

// Whether `change` is the kept server taking the clipboard. Another client that took it with the
// very same time would be taken for it, until its forms are listed.
inline bool isKept(const Watcher& watcher, int slot, const Change& change) {
  return slot == 0 && watcher.putBack == change.selection_timestamp;
}

// --- The events (x11.cpp) ---

// Takes in what concerns every read: an owner change is remembered (the newest of each selection
// only, the one it replaces logged) and a draining property's new value deleted. Returns the
// event when it is none of these.
Event handle(Watcher& watcher, Event event);

// The next event before `deadline`; null when it passes, a stop signal arrives or the display
// is lost (both noted in the watcher). Kept selections are retried on the way. An owner that
// floods the recorder with events still meets the deadline.
Event nextEvent(Watcher& watcher, Clock::time_point deadline);

// --- Reading through the property pool, INCR included, and draining (x11_read.cpp) ---

// Deletes `property`'s new value unread; the transfer ends with its empty last piece.
void drainPiece(Watcher& watcher, std::vector<Drain>::iterator drain);

// Reads a new selection of CLIPBOARD or PRIMARY into the history. The selection of the server that
// put the newest entry back is that entry again, already logged as put back.
void readChange(Watcher& watcher, const Change& change, std::optional<xcb_timestamp_t> over);

// The time the owner of `reading`'s selection took it, as it answers TIMESTAMP (which every owner
// should); 0 when it does not, by the form's deadline.
xcb_timestamp_t ownerTimestamp(Watcher& watcher, const Reading& reading, xcb_atom_t timestamp);

// --- The CLIPBOARD_MANAGER role (x11_manager.cpp) ---

// A request to CLIPBOARD_MANAGER: its TARGETS at once; SAVE_TARGETS, an application that quits
// asking for its clipboard to be saved, once every change seen so far has been read.
void answerManager(Watcher& watcher, xcb_selection_request_event_t request);

// Every change seen so far has been read: the waiting SAVE_TARGETS requests are told whether the
// clipboard they own went into the history (or waits for it), which is all the saving the
// recorder does; the entry comes back when its owner quits. A selection left out is refused, so
// that its owner keeps serving it.
void answerSaves(Watcher& watcher);

// Takes CLIPBOARD_MANAGER, as a manager selection is taken, unless another client holds it: then
// that clipboard manager is left in charge, with one line. `time` is the server's time to take it
// with; without one it is asked for here, which drops the events that come meanwhile (at start,
// before any other is selected).
void becomeManager(Watcher& watcher, xcb_window_t root, std::optional<xcb_timestamp_t> time = std::nullopt);

// Lets go of CLIPBOARD_MANAGER, refusing the SAVE_TARGETS requests still waiting.
void leaveManager(Watcher& watcher);

// --- A secret cleared on purpose (x11_cleared.cpp) ---

// Starts RECORD's reports of the clears of every client on a connection of its own; false when the
// server lacks RECORD, and then no clear is told from another client's.
bool watchOwnerRequests(Watcher& watcher);

// Takes in the reports that came, without waiting; a lost report connection is closed.
void takeOwnerRequests(Watcher& watcher);
void stopOwnerRequests(Watcher& watcher);

// The clipboard's owner was set to None over the selection `over`: when that is the newest
// entry's selection, still owned, and the client that owned it did it within 60 s of the copy, the
// entry is forgotten, and nothing is put back in its place. (A client that quit leaves its id to
// the next to connect: its clear after it quit is another program's.)
void clearedOnPurpose(Watcher& watcher, const Change& change, std::optional<xcb_timestamp_t> over);

// A new selection of the clipboard with an empty text, over the selection `over`: when that is the
// newest entry's and its owner is the window or client that owned it, within 60 s of the copy,
// likewise.
void emptiedOnPurpose(Watcher& watcher, const Change& change, std::optional<xcb_timestamp_t> over);

// --- Naming the application (x11_source.cpp) ---

// The application a selection came from: its owner's, by its process and its toplevel window's
// WM_CLASS; or, where that cannot be known or is a clipboard tool copying for its user, the
// active window's, else the one whose window the accessibility bus said was activated; for the
// compositor's bridge, which carries a Wayland application's copy, that one first. Else the
// tool's own name, or none for a bridge (the placeholder). A tool that copies for an application
// is one of that application's names.
AppClues sourceOfOwner(Watcher& watcher, xcb_window_t owner);

// Whether the window manager's client, or another program that owns CLIPBOARD_MANAGER, made
// `owner`: the desktop's own selection, as its clipboard keeper takes it (x11.cpp).
bool takenByTheDesktop(Watcher& watcher, xcb_window_t owner);

// The name of the client that owns `window`, for a log line.
std::string clientName(Watcher& watcher, xcb_window_t window);

}  // namespace recorder_x11
