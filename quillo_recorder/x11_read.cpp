// Reading a selection on X11: each form through ConvertSelection into a property of the pool,
// INCR included, by its deadline; a read given up drained until its owner finishes.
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

#include "quillo_recorder/capture.h"
#include "quillo_recorder/settings.h"
#include "quillo_recorder/x11_watcher.h"

namespace recorder_x11 {
namespace {

// The most targets read from one TARGETS reply; the rest of a longer list is never fetched.
constexpr size_t mostTargets = 4096;

// A form as it came: one property's reply, or the pieces of an INCR transfer.
struct Value {
  PropertyReply whole;
  std::string pieces;
  xcb_atom_t type = 0;

  std::string_view bytes() const {
    if (!whole) return pieces;
    return {static_cast<const char*>(xcb_get_property_value(whole.get())),
            static_cast<size_t>(std::max(0, xcb_get_property_value_length(whole.get())))};
  }
  void clear() {
    whole.reset();
    std::string().swap(pieces);
    type = 0;
  }
};

bool superseded(const Watcher& watcher, const Reading& reading) { return watcher.waiting[reading.slot].has_value(); }

// Waits until `deadline` for an event that `wanted` accepts; null when it passes, or when a newer
// change of the selection being read (remembered for the next read) ends the wait.
template <class Wanted>
Event waitFor(Watcher& watcher, const Reading& reading, Clock::time_point deadline, Wanted wanted) {
  while (!watcher.stop && !watcher.lost && !superseded(watcher, reading)) {
    Event event = nextEvent(watcher, deadline);
    if (!event) return nullptr;
    event = handle(watcher, std::move(event));
    if (event && wanted(event.get())) return event;
  }
  return nullptr;
}

// A property of the pool that no given-up read still drains, emptied.
xcb_atom_t freshProperty(Watcher& watcher) {
  xcb_atom_t property = 0;
  for (size_t tried = 0; tried < propertyCount && !property; ++tried) {
    const xcb_atom_t candidate = watcher.properties[watcher.nextProperty++ % propertyCount];
    if (std::none_of(watcher.drains.begin(), watcher.drains.end(),
                     [&](const Drain& drain) { return drain.property == candidate; }))
      property = candidate;
  }
  if (!property) {
    property = watcher.drains.front().property;
    watcher.drains.erase(watcher.drains.begin());
  }
  xcb_delete_property(watcher.connection, watcher.window, property);
  return property;
}

// At most `cap` bytes of `property` and a word more (bytes_after tells whether more remains),
// deleted when it was read whole: the deletion asks an INCR owner for its next piece.
PropertyReply getProperty(Watcher& watcher, xcb_atom_t property, size_t cap) {
  const auto words = static_cast<uint32_t>(std::min<size_t>(cap / 4 + 1, UINT32_MAX));
  PropertyReply reply(xcb_get_property_reply(
      watcher.connection,
      xcb_get_property(watcher.connection, 1, watcher.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
  // The server keeps a value it did not send whole; it is not ours to keep.
  if (reply && reply->bytes_after > 0) xcb_delete_property(watcher.connection, watcher.window, property);
  return reply;
}

// The type an owner may answer `target` with: a list of atoms for TARGETS, else the target
// itself or one of the two text encodings that owners use for any text.
bool fits(const Watcher& watcher, xcb_atom_t target, const xcb_get_property_reply_t& reply) {
  if (target == watcher.atoms[targetsAtom])
    return (reply.type == XCB_ATOM_ATOM || reply.type == target) && reply.format == 32;
  return (reply.type == target || reply.type == XCB_ATOM_STRING || reply.type == watcher.atoms[utf8Atom]) &&
         (reply.format == 8 || xcb_get_property_value_length(&reply) == 0);
}

// Gives up the read into `property`: a late answer, or the rest of a transfer, is drained.
// Returns `got`, unless the selection changed, a stop signal came or the display was lost.
Got giveUp(Watcher& watcher, const Reading& reading, xcb_atom_t property, Got got = Got::late) {
  xcb_flush(watcher.connection);
  watcher.drains.push_back({property});
  if (watcher.stop || watcher.lost) return Got::stopped;
  if (superseded(watcher, reading))
    return isNewSelection(*watcher.waiting[reading.slot]) ? Got::superseded : Got::ownerGone;
  return got;
}

// Converts the selection to `target` and reads the result whole, INCR included, by the form's
// deadline. A value of more than `cap` bytes is refused; a list of targets is cut there instead.
Got readTarget(Watcher& watcher, const Reading& reading, xcb_atom_t target, size_t cap, Value& value) {
  value.clear();
  const bool list = target == watcher.atoms[targetsAtom];
  const xcb_atom_t property = freshProperty(watcher);
  xcb_convert_selection(watcher.connection, watcher.window, reading.selection, target, property, reading.time);
  xcb_flush(watcher.connection);
  const auto start = Clock::now();
  const Event answer = waitFor(watcher, reading, formDeadline(start, 0), [&](const xcb_generic_event_t* event) {
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    return (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY && notify->requestor == watcher.window &&
           notify->selection == reading.selection && notify->target == target &&
           (notify->property == property || (notify->property == XCB_ATOM_NONE && notify->time == reading.time));
  });
  if (!answer) return giveUp(watcher, reading, property);
  if (reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE)
    return Got::refused;
  PropertyReply reply = getProperty(watcher, property, cap);
  if (!reply || reply->type == XCB_ATOM_NONE) return Got::refused;
  if (reply->type != watcher.atoms[incrAtom]) {
    if (!fits(watcher, target, *reply)) return Got::wrongType;
    const auto length = static_cast<size_t>(std::max(0, xcb_get_property_value_length(reply.get())));
    if ((reply->bytes_after > 0 || length > cap) && !list) return Got::tooLarge;
    value.type = reply->type;
    value.whole = std::move(reply);
    return Got::whole;
  }
  // INCR: the value just deleted gave the size to expect, and every new value is the next piece
  // until an empty one. The size only reserves, within the cap, so the bytes are never moved.
  if (reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4)
    value.pieces.reserve(std::min<size_t>(*static_cast<const uint32_t*>(xcb_get_property_value(reply.get())), cap));
  reply.reset();
  for (;;) {
    const Event event =
        waitFor(watcher, reading, formDeadline(start, value.pieces.size()), [&](const xcb_generic_event_t* e) {
          const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(e);
          return (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify->window == watcher.window &&
                 notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
        });
    if (!event) return giveUp(watcher, reading, property);
    const PropertyReply piece = getProperty(watcher, property, cap - value.pieces.size());
    if (!piece) return giveUp(watcher, reading, property);
    if (piece->type == XCB_ATOM_NONE) continue;
    const auto length = static_cast<size_t>(std::max(0, xcb_get_property_value_length(piece.get())));
    if (length == 0) return Got::whole;
    if (!fits(watcher, target, *piece)) return giveUp(watcher, reading, property, Got::wrongType);
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(piece.get()));
    if (piece->bytes_after > 0 || value.pieces.size() + length > cap) {
      if (!list) return giveUp(watcher, reading, property, Got::tooLarge);
      value.pieces.append(bytes, std::min(length, cap - value.pieces.size()));
      giveUp(watcher, reading, property);
      return Got::whole;
    }
    value.pieces.append(bytes, length);
    value.type = piece->type;
  }
}

xcb_atom_t atomOf(const Watcher& watcher, const std::string& name) {
  for (const auto& [atom, known] : watcher.known)
    if (known == name) return atom;
  return XCB_ATOM_NONE;
}

// The names of the offered atoms that the recorder may read; no other name is asked for.
std::vector<std::string> namesOffered(const Watcher& watcher, std::string_view list) {
  std::vector<xcb_atom_t> atoms(std::min(list.size() / 4, mostTargets));
  std::memcpy(atoms.data(), list.data(), atoms.size() * 4);
  std::vector<std::string> names;
  for (const auto& [atom, name] : watcher.known)
    if (std::find(atoms.begin(), atoms.end(), atom) != atoms.end()) names.push_back(name);
  return names;
}

// Reads one selection for the capture policy: its list of forms through TARGETS, each form
// through ConvertSelection, its application through its owner's process.
class X11Reader final : public SelectionReader {
 public:
  X11Reader(Watcher& watcher, const Change& change) : watcher_(watcher), owner_(change.owner) {
    reading_.selection = change.selection;
    reading_.slot = slotOf(watcher, change.selection);
    reading_.time = change.selection_timestamp;
  }

  Got offeredNames(std::vector<std::string>& names) override {
    Value value;
    const Got got = readTarget(watcher_, reading_, watcher_.atoms[targetsAtom], mostTargets * 4, value);
    if (got == Got::whole) names = namesOffered(watcher_, value.bytes());
    return got;
  }

  Got readForm(const std::string& type, size_t cap, FormRead& into) override {
    Value value;
    const Got got = readTarget(watcher_, reading_, atomOf(watcher_, type), cap, value);
    if (got != Got::whole) return got;
    // Owners answer a text in either encoding, whatever name it was asked by.
    into.type = value.type == XCB_ATOM_STRING              ? "STRING"
                : value.type == watcher_.atoms[utf8Atom] ? "UTF8_STRING"
                                                          : type;
    if (value.whole) {
      into.bytes = value.bytes();
      into.holder = std::shared_ptr<void>(value.whole.release(), free);
    } else {
      into.owned = std::move(value.pieces);
      into.bytes = into.owned;
    }
    return got;
  }

  AppClues application() override { return sourceOfOwner(watcher_, owner_); }

  bool desktopsOwn() override { return takenByTheDesktop(watcher_, owner_); }

 private:
  Watcher& watcher_;
  Reading reading_;
  xcb_window_t owner_;
};

}  // namespace

// Deletes `property`'s new value unread; the transfer ends with its empty last piece.
void drainPiece(Watcher& watcher, std::vector<Drain>::iterator drain) {
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(watcher.connection, 0, watcher.window, drain->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  const PropertyReply reply(xcb_get_property_reply(watcher.connection, cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return;
  xcb_delete_property(watcher.connection, watcher.window, drain->property);
  xcb_flush(watcher.connection);
  if (reply->bytes_after == 0) watcher.drains.erase(drain);
}

// Reads a new selection of CLIPBOARD or PRIMARY into the history. The selection of the server that
// put the newest entry back is that entry again, already logged as put back.
void readChange(Watcher& watcher, const Change& change, std::optional<xcb_timestamp_t> over) {
  const SelectionRead read(watcher.recorder);
  X11Reader reader(watcher, change);
  const int slot = slotOf(watcher, change.selection);
  const Captured captured = captureSelection(watcher.recorder, reader, selectionName(slot), change.selection_timestamp,
                                             isKept(watcher, slot, change));
  if (slot != 0) return;
  if (captured == Captured::handed) {
    watcher.recorded = change.selection_timestamp;
    watcher.recordedOwner = change.owner;
  } else if (captured == Captured::emptyText) {
    emptiedOnPurpose(watcher, change, over);
  }
}

// The time the owner of `reading`'s selection took it, as it answers TIMESTAMP (which every owner
// should); 0 when it does not, by the form's deadline.
xcb_timestamp_t ownerTimestamp(Watcher& watcher, const Reading& reading, xcb_atom_t timestamp) {
  const xcb_atom_t property = freshProperty(watcher);
  xcb_convert_selection(watcher.connection, watcher.window, reading.selection, timestamp, property, XCB_CURRENT_TIME);
  xcb_flush(watcher.connection);
  const Event answer = waitFor(watcher, reading, formDeadline(Clock::now(), 0), [&](const xcb_generic_event_t* event) {
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    return (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY && notify->requestor == watcher.window &&
           notify->selection == reading.selection && notify->target == timestamp;
  });
  if (!answer) {
    giveUp(watcher, reading, property);
    return 0;
  }
  if (reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE) return 0;
  const PropertyReply reply = getProperty(watcher, property, 4);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) return 0;
  return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace recorder_x11
