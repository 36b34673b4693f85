// Owning CLIPBOARD on an X11 display: TARGETS, TIMESTAMP, MULTIPLE, INCR and the hand-over to a
// clipboard manager.
#include "quillo_cli/clipboard/x11.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "quillo_cli/clipboard/x11_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a clipboard manager may stay silent during the hand-over before we stop waiting.
constexpr auto handOverPatience = std::chrono::seconds(5);
// How long readers whose INCR transfers are under way when the clipboard changes hands may still
// take to finish them.
constexpr auto lastTransfersPatience = std::chrono::seconds(5);
// The most atoms of a MULTIPLE request we read: two per target, and we offer a dozen targets.
constexpr uint32_t largestMultiple = 1024;
// Larger chunks than this gain nothing and make readers allocate big properties.
constexpr size_t largestChunk = 1 << 20;

// Atoms we need besides the form names, in the order of `atomNames`.
enum AtomIndex { clipboardAtom, targetsAtom, timestampAtom, multipleAtom, incrAtom, atomPairAtom,
                 managerAtom, saveTargetsAtom, timeProbeAtom, saveListAtom, atomCount };
constexpr const char* atomNames[atomCount] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR",
                                              "ATOM_PAIR", "CLIPBOARD_MANAGER", "SAVE_TARGETS",
                                              "_QUILLO_CLI_TIME", "_QUILLO_CLI_SAVE"};

// One INCR transfer still under way to one requestor's property.
struct Transfer {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  xcb_atom_t type = 0;
  std::string_view bytes;
  size_t offset = 0;
};

struct Server {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  xcb_timestamp_t since = 0;
  xcb_atom_t atoms[atomCount] = {};
  const std::vector<Form>* forms = nullptr;
  std::vector<xcb_atom_t> formAtoms;  // parallel to *forms
  size_t chunk = 0;
  std::vector<Transfer> transfers;
  bool owner = true;
  bool handingOver = false;
  Clock::time_point handOverDeadline;
  bool leaving = false;  // nothing new to serve: leave once the transfers under way are done
  Clock::time_point leaveDeadline;
};

void leave(Server& server) {
  if (server.leaving) return;
  server.leaving = true;
  server.leaveDeadline = Clock::now() + lastTransfersPatience;
}

void setProperty(Server& server, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                 uint32_t count, const void* data) {
  xcb_change_property(server.connection, XCB_PROP_MODE_REPLACE, window, property, type, format, count, data);
}

void notify(Server& server, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  sendSelectionNotify(server.connection, request, property);
}

void watchRequestor(Server& server, xcb_window_t requestor, bool watch) {
  const uint32_t mask = watch ? uint32_t{XCB_EVENT_MASK_PROPERTY_CHANGE} : uint32_t{XCB_EVENT_MASK_NO_EVENT};
  xcb_change_window_attributes(server.connection, requestor, XCB_CW_EVENT_MASK, &mask);
}

// Ends one transfer, and stops watching its requestor once no other transfer goes there.
void dropTransfer(Server& server, std::vector<Transfer>::iterator transfer) {
  const xcb_window_t requestor = transfer->requestor;
  server.transfers.erase(transfer);
  const bool more = std::any_of(server.transfers.begin(), server.transfers.end(),
                                [&](const Transfer& t) { return t.requestor == requestor; });
  if (!more) watchRequestor(server, requestor, false);
}

// Puts one target on the requestor's property; false when we cannot convert to it.
bool convert(Server& server, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
  const xcb_atom_t* atoms = server.atoms;
  if (target == atoms[targetsAtom]) {
    std::vector<xcb_atom_t> targets = {atoms[targetsAtom], atoms[timestampAtom], atoms[multipleAtom]};
    targets.insert(targets.end(), server.formAtoms.begin(), server.formAtoms.end());
    setProperty(server, requestor, property, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(targets.size()), targets.data());
    return true;
  }
  if (target == atoms[timestampAtom]) {
    setProperty(server, requestor, property, XCB_ATOM_INTEGER, 32, 1, &server.since);
    return true;
  }
  const auto found = std::find(server.formAtoms.begin(), server.formAtoms.end(), target);
  if (found == server.formAtoms.end()) return false;
  const Form& form = (*server.forms)[static_cast<size_t>(found - server.formAtoms.begin())];
  // TEXT asks for any text encoding; ours is UTF-8, and the table lists UTF8_STRING first.
  const xcb_atom_t type = form.type == "TEXT" ? server.formAtoms.front() : target;
  if (form.bytes.size() <= server.chunk) {
    setProperty(server, requestor, property, type, 8, static_cast<uint32_t>(form.bytes.size()), form.bytes.data());
    return true;
  }
  const auto same = std::find_if(server.transfers.begin(), server.transfers.end(), [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  if (same != server.transfers.end()) server.transfers.erase(same);
  // Watch before announcing INCR, so the requestor's first deletion cannot slip past us.
  watchRequestor(server, requestor, true);
  server.transfers.push_back({requestor, property, type, form.bytes, 0});
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(form.bytes.size(), UINT32_MAX));
  setProperty(server, requestor, property, atoms[incrAtom], 32, 1, &size);
  return true;
}

void convertMultiple(Server& server, const xcb_selection_request_event_t& request) {
  xcb_get_property_cookie_t cookie = xcb_get_property(server.connection, 0, request.requestor, request.property,
                                                      XCB_GET_PROPERTY_TYPE_ANY, 0, largestMultiple);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(server.connection, cookie, nullptr);
  // A longer list is refused whole rather than read: it can only come from a broken or hostile client.
  if (!reply || reply->format != 32 || reply->bytes_after > 0) {
    free(reply);
    notify(server, request, XCB_ATOM_NONE);
    return;
  }
  const int count = xcb_get_property_value_length(reply) / 4;
  std::vector<xcb_atom_t> pairs(static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)),
                                static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)) + count);
  const xcb_atom_t type = reply->type;
  free(reply);
  bool refusedAny = false;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const bool nested = pairs[i] == server.atoms[multipleAtom];
    if (pairs[i + 1] == XCB_ATOM_NONE || nested || !convert(server, request.requestor, pairs[i], pairs[i + 1])) {
      pairs[i] = XCB_ATOM_NONE;
      refusedAny = true;
    }
  }
  if (refusedAny)
    setProperty(server, request.requestor, request.property, type, 32, static_cast<uint32_t>(pairs.size()), pairs.data());
  notify(server, request, request.property);
}

void answerRequest(Server& server, const xcb_selection_request_event_t& request) {
  if (server.handingOver) server.handOverDeadline = Clock::now() + handOverPatience;
  if (request.selection != server.atoms[clipboardAtom] || request.owner != server.window) {
    notify(server, request, XCB_ATOM_NONE);
    return;
  }
  // A None property comes from clients older than ICCCM 2; they expect the target's name.
  const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  if (request.target == server.atoms[multipleAtom]) {
    if (request.property == XCB_ATOM_NONE) {
      notify(server, request, XCB_ATOM_NONE);
    } else {
      convertMultiple(server, request);
    }
    return;
  }
  const bool converted = convert(server, request.requestor, request.target, property);
  notify(server, request, converted ? property : xcb_atom_t{XCB_ATOM_NONE});
}

void continueTransfer(Server& server, const xcb_property_notify_event_t& event) {
  if (event.state != XCB_PROPERTY_DELETE) return;
  const auto transfer = std::find_if(server.transfers.begin(), server.transfers.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (transfer == server.transfers.end()) return;
  if (server.handingOver) server.handOverDeadline = Clock::now() + handOverPatience;
  const size_t size = std::min(server.chunk, transfer->bytes.size() - transfer->offset);
  // The last piece is empty: that is how the requestor learns the transfer is complete.
  setProperty(server, transfer->requestor, transfer->property, transfer->type, 8, static_cast<uint32_t>(size),
              transfer->bytes.data() + transfer->offset);
  if (size == 0) {
    dropTransfer(server, transfer);
  } else {
    transfer->offset += size;
  }
}

void handle(Server& server, const xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case 0: {
      // A requestor window that went away mid-transfer: forget its transfers.
      const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
      if (error->error_code == XCB_WINDOW) {
        std::erase_if(server.transfers, [&](const Transfer& t) { return t.requestor == error->resource_id; });
      }
      break;
    }
    case XCB_SELECTION_REQUEST:
      answerRequest(server, *reinterpret_cast<const xcb_selection_request_event_t*>(event));
      break;
    case XCB_PROPERTY_NOTIFY:
      continueTransfer(server, *reinterpret_cast<const xcb_property_notify_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR:
      if (reinterpret_cast<const xcb_selection_clear_event_t*>(event)->selection == server.atoms[clipboardAtom]) {
        server.owner = false;
        // During the hand-over the manager takes CLIPBOARD before it answers; wait for the answer.
        if (!server.handingOver) leave(server);
      }
      break;
    case XCB_SELECTION_NOTIFY: {
      const auto* answer = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      if (server.handingOver && answer->selection == server.atoms[managerAtom]) {
        server.handingOver = false;
        if (answer->property != XCB_ATOM_NONE || !server.owner) leave(server);
      }
      break;
    }
    default:
      break;
  }
}

void askManagerToSave(Server& server) {
  xcb_get_selection_owner_reply_t* manager = xcb_get_selection_owner_reply(
      server.connection, xcb_get_selection_owner(server.connection, server.atoms[managerAtom]), nullptr);
  const bool present = manager && manager->owner != XCB_NONE;
  free(manager);
  if (!present) return;
  setProperty(server, server.window, server.atoms[saveListAtom], XCB_ATOM_ATOM, 32,
              static_cast<uint32_t>(server.formAtoms.size()), server.formAtoms.data());
  xcb_convert_selection(server.connection, server.window, server.atoms[managerAtom], server.atoms[saveTargetsAtom],
                        server.atoms[saveListAtom], server.since);
  server.handingOver = true;
  server.handOverDeadline = Clock::now() + handOverPatience;
}

// Milliseconds from now until just past `deadline`, at least 0: a poll timeout that ends after it.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
}

void serve(Server& server) {
  const int fd = xcb_get_file_descriptor(server.connection);
  for (;;) {
    xcb_flush(server.connection);
    if (server.leaving && (server.transfers.empty() || Clock::now() >= server.leaveDeadline)) return;
    xcb_generic_event_t* event = xcb_poll_for_queued_event(server.connection);
    if (!event) {
      Clock::time_point wake = Clock::time_point::max();
      if (server.handingOver) wake = server.handOverDeadline;
      if (server.leaving) wake = std::min(wake, server.leaveDeadline);
      const int timeout = wake == Clock::time_point::max() ? -1 : msUntil(wake);
      pollfd wait = {fd, POLLIN, 0};
      if (poll(&wait, 1, timeout) == 0) {
        if (server.handingOver && Clock::now() >= server.handOverDeadline) {
          // The manager never answered: keep serving if CLIPBOARD is still ours.
          server.handingOver = false;
          if (!server.owner) leave(server);
        }
        continue;
      }
      event = xcb_poll_for_event(server.connection);
    }
    if (!event) {
      if (xcb_connection_has_error(server.connection)) return;
      continue;
    }
    handle(server, event);
    free(event);
  }
}

}  // namespace

std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection, const std::vector<std::string_view>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (std::string_view name : names)
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()));
  std::vector<xcb_atom_t> atoms;
  for (xcb_intern_atom_cookie_t cookie : cookies) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    free(reply);
  }
  return atoms;
}

namespace {

// Serves `forms` on CLIPBOARD: copy's server when `keptSince` is 0, else the keeper's, which takes
// the clipboard back with that time, onto an empty clipboard unless `replacing`.
std::string serveOnX11(const std::vector<Form>& forms, Readiness& readiness, xcb_timestamp_t keptSince,
                       bool replacing = false) {
  const bool keeping = keptSince != XCB_CURRENT_TIME;
  const char* display = std::getenv("DISPLAY");
  const std::string name = display ? display : "";
  Server server;
  server.forms = &forms;
  const X11Connection x11 = connectX11();
  if (!x11.connection) return x11.failure;
  server.connection = x11.connection;

  std::vector<std::string_view> names(atomNames, atomNames + atomCount);
  for (const Form& form : forms) names.push_back(form.type);
  const std::vector<xcb_atom_t> atoms = internAtoms(server.connection, names);
  std::copy(atoms.begin(), atoms.begin() + atomCount, server.atoms);
  server.formAtoms.assign(atoms.begin() + atomCount, atoms.end());
  // A quarter of the largest request leaves room for the request header and suits every reader.
  server.chunk = std::min<size_t>(xcb_get_maximum_request_length(server.connection), largestChunk);

  server.window = createInputOnlyWindow(server.connection, x11.root, XCB_EVENT_MASK_PROPERTY_CHANGE);
  // The server's time now would be later than the key press of a copy the user makes in another
  // application as the entry goes back, and the X server refuses a selection older than the last
  // change: the keeper takes the clipboard with the time of the selection that went away instead,
  // which no later copy can be older than. The TIMESTAMP target answers that time, as the one
  // the selection was taken with.
  server.since = keeping ? keptSince : serverTime(server.connection, server.window, server.atoms[timeProbeAtom]);
  if (keeping && !replacing) {
    // Checked and taken under a grab, so that no copy can come in between.
    xcb_grab_server(server.connection);
    xcb_get_selection_owner_reply_t* before = xcb_get_selection_owner_reply(
        server.connection, xcb_get_selection_owner(server.connection, server.atoms[clipboardAtom]), nullptr);
    const bool empty = before && before->owner == XCB_NONE;
    free(before);
    if (!empty) {
      xcb_ungrab_server(server.connection);
      xcb_disconnect(server.connection);
      return "a newer selection took the clipboard first";
    }
  }
  xcb_set_selection_owner(server.connection, server.window, server.atoms[clipboardAtom], server.since);
  if (keeping && !replacing) xcb_ungrab_server(server.connection);
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      server.connection, xcb_get_selection_owner(server.connection, server.atoms[clipboardAtom]), nullptr);
  if (!owner) {
    xcb_disconnect(server.connection);
    return "lost the connection to the X display " + name;
  }
  const bool ours = owner->owner == server.window;
  free(owner);
  if (!ours && keeping) {
    // Refused under the grab: a newer selection came since the one that went away, and may have
    // gone too.
    xcb_disconnect(server.connection);
    return "a newer selection took the clipboard first";
  }
  reportReady(readiness);
  if (!ours) {
    // A copy that started after ours took CLIPBOARD between our two requests, or its set
    // outranked ours by its later timestamp: the newer copy stands, and ours is done.
    xcb_disconnect(server.connection);
    return "";
  }
  if (!keeping) askManagerToSave(server);
  serve(server);
  // A round trip before closing: the X server may drop what a closing client sent last, and
  // that may be the last piece of a transfer.
  free(xcb_get_input_focus_reply(server.connection, xcb_get_input_focus(server.connection), nullptr));
  xcb_disconnect(server.connection);
  return "";
}

}  // namespace

std::string serveX11(const std::vector<Form>& forms, Readiness& readiness) {
  return serveOnX11(forms, readiness, XCB_CURRENT_TIME);
}

std::string keepX11(const std::vector<Form>& forms, xcb_timestamp_t since, Readiness& readiness) {
  // CurrentTime would mean the server's time now, the very time that refuses a later copy.
  if (since == XCB_CURRENT_TIME) return "the selection that went away has no time to take the clipboard back with";
  return serveOnX11(forms, readiness, since);
}

std::string replaceOnX11(const std::vector<Form>& forms, xcb_timestamp_t over, Readiness& readiness) {
  if (over == XCB_CURRENT_TIME) return "the selection to replace has no time to take the clipboard with";
  return serveOnX11(forms, readiness, over, true);
}

void sendSelectionNotify(xcb_connection_t* connection, const xcb_selection_request_event_t& request,
                         xcb_atom_t property) {
  xcb_selection_notify_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_SELECTION_NOTIFY;
  event.time = request.time;
  event.requestor = request.requestor;
  event.selection = request.selection;
  event.target = request.target;
  event.property = property;
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}
