// The suite's hostile clipboard owners on X11, written with xcb alone.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "quillo_cli/clipboard/x11.h"
#include "quillo_cli/clipboard/x11_connection.h"
#include "tests/test_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

enum AtomIndex { clipboardAtom, primaryAtom, targetsAtom, utf8Atom, incrAtom, hintAtom, pokeAtom, timeAtom, atomCount };
constexpr std::string_view atomNames[atomCount] = {"CLIPBOARD",  "PRIMARY",
                                                   "TARGETS",    "UTF8_STRING",
                                                   "INCR",       "x-kde-passwordManagerHint",
                                                   "_QUILLO_TEST_POKE", "_QUILLO_TEST_TIME"};

struct Owner {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  xcb_atom_t atoms[atomCount] = {};
};

// Where a request is answered, as the requestor named it.
struct Destination {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
};

// Takes `selection` at once with the time of the request, as xclip does, and says so.
bool takeAtOnce(Owner& owner, xcb_atom_t selection) {
  xcb_set_selection_owner(owner.connection, owner.window, selection, XCB_CURRENT_TIME);
  free(xcb_get_selection_owner_reply(owner.connection, xcb_get_selection_owner(owner.connection, selection), nullptr));
  return write(STDOUT_FILENO, "+", 1) == 1;
}

// The owner's way of taking its selection (at once unless told), its reaction to one request,
// and to the passing of time (every `tick` with `since` the last one). Each mode is a set of these.
struct Behaviour {
  std::function<bool(Owner&, xcb_atom_t)> take = takeAtOnce;
  std::function<void(Owner&, const xcb_selection_request_event_t&)> request;
  std::function<void(Owner&)> tick = [](Owner&) {};
  std::function<void(Owner&, const xcb_property_notify_event_t&)> property = [](Owner&, const xcb_property_notify_event_t&) {};
  std::chrono::milliseconds every = std::chrono::milliseconds(1000);
};

void notify(Owner& owner, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  sendSelectionNotify(owner.connection, request, property);
  xcb_flush(owner.connection);
}

void answer(Owner& owner, const xcb_selection_request_event_t& request, xcb_atom_t type, uint8_t format,
            uint32_t count, const void* data) {
  xcb_change_property(owner.connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property, type, format,
                      count, data);
  notify(owner, request, request.property);
}

void answerText(Owner& owner, const xcb_selection_request_event_t& request, const std::string& text) {
  answer(owner, request, request.target, 8, static_cast<uint32_t>(text.size()), text.data());
}

void answerTargets(Owner& owner, const xcb_selection_request_event_t& request, const std::vector<xcb_atom_t>& atoms) {
  answer(owner, request, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(atoms.size()), atoms.data());
}

// Starts an INCR transfer of `target`: the requestor's deletion of this value asks for pieces.
void startIncr(Owner& owner, const xcb_selection_request_event_t& request) {
  const uint32_t size = 1 << 20;
  answer(owner, request, owner.atoms[incrAtom], 32, 1, &size);
}

// One property of `size` bytes, built in appended pieces no larger than a request may be, so that
// its size is bound by the server's memory rather than by the request length.
void answerHuge(Owner& owner, const xcb_selection_request_event_t& request, size_t size) {
  const size_t piece = size_t{xcb_get_maximum_request_length(owner.connection)} * 4 - 64;
  const std::string bytes(piece, 'o');
  xcb_change_property(owner.connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                      owner.atoms[utf8Atom], 8, 0, nullptr);
  for (size_t sent = 0; sent < size; sent += piece) {
    xcb_change_property(owner.connection, XCB_PROP_MODE_APPEND, request.requestor, request.property,
                        owner.atoms[utf8Atom], 8, static_cast<uint32_t>(std::min(piece, size - sent)), bytes.data());
    // One round trip per piece keeps the owner's own output buffer small.
    free(xcb_get_input_focus_reply(owner.connection, xcb_get_input_focus(owner.connection), nullptr));
  }
  notify(owner, request, request.property);
}

bool is(const Owner& owner, const xcb_selection_request_event_t& request, AtomIndex atom) {
  return request.target == owner.atoms[atom];
}

// Owns `selection` and runs `behaviour` until killed.
int run(AtomIndex selection, const Behaviour& behaviour) {
  Owner owner;
  const X11Connection x11 = connectX11();
  if (!x11.connection) return 1;
  owner.connection = x11.connection;
  owner.root = x11.root;
  const std::vector<xcb_atom_t> atoms = internAtoms(owner.connection, {atomNames, atomNames + atomCount});
  std::copy(atoms.begin(), atoms.end(), owner.atoms);
  owner.window = createInputOnlyWindow(owner.connection, owner.root, XCB_EVENT_MASK_NO_EVENT);
  if (!behaviour.take(owner, owner.atoms[selection])) return 1;
  auto next = Clock::now() + behaviour.every;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(owner.connection)) {
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST)
        behaviour.request(owner, *reinterpret_cast<const xcb_selection_request_event_t*>(event));
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
        behaviour.property(owner, *reinterpret_cast<const xcb_property_notify_event_t*>(event));
      free(event);
    }
    if (xcb_connection_has_error(owner.connection)) return 1;
    if (Clock::now() >= next) {
      behaviour.tick(owner);
      xcb_flush(owner.connection);
      next += behaviour.every;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd fd = {xcb_get_file_descriptor(owner.connection), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
  }
}

// Lists UTF8_STRING, announces INCR for it and then sends one byte every 1.5 s, forever.
int drip(AtomIndex selection) {
  auto transfers = std::make_shared<std::vector<Destination>>();
  Behaviour behaviour;
  behaviour.every = std::chrono::milliseconds(1500);
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom)) return answerTargets(owner, request, {owner.atoms[utf8Atom]});
    if (!is(owner, request, utf8Atom)) return notify(owner, request, XCB_ATOM_NONE);
    startIncr(owner, request);
    transfers->push_back({request.requestor, request.property});
  };
  behaviour.tick = [=](Owner& owner) {
    for (const Destination& to : *transfers)
      xcb_change_property(owner.connection, XCB_PROP_MODE_REPLACE, to.requestor, to.property, owner.atoms[utf8Atom], 8,
                          1, "d");
  };
  return run(selection, behaviour);
}

// Sends its text by INCR as the protocol asks, but slowly: a piece of 1 KiB each time the
// requestor has deleted the last, 300 ms after, 20 pieces and the empty last one in all. Exits
// with status 0 once its first transfer has ended, so that a test sees it was not left waiting.
int slowIncr() {
  struct Transfer {
    Destination to;
    int sent = 0;
    bool waiting = true;  // for the requestor to delete what was sent last
    Clock::time_point due;
  };
  auto transfers = std::make_shared<std::vector<Transfer>>();
  Behaviour behaviour;
  behaviour.every = std::chrono::milliseconds(50);
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom)) return answerTargets(owner, request, {owner.atoms[utf8Atom]});
    if (!is(owner, request, utf8Atom)) return notify(owner, request, XCB_ATOM_NONE);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(owner.connection, request.requestor, XCB_CW_EVENT_MASK, &mask);
    startIncr(owner, request);
    Transfer transfer;
    transfer.to = {request.requestor, request.property};
    transfers->push_back(transfer);
  };
  behaviour.property = [=](Owner&, const xcb_property_notify_event_t& event) {
    if (event.state != XCB_PROPERTY_DELETE) return;
    for (Transfer& transfer : *transfers) {
      if (transfer.waiting && transfer.to.requestor == event.window && transfer.to.property == event.atom) {
        transfer.waiting = false;
        transfer.due = Clock::now() + std::chrono::milliseconds(300);
      }
    }
  };
  behaviour.tick = [=](Owner& owner) {
    constexpr int pieces = 20;
    for (Transfer& transfer : *transfers) {
      if (transfer.waiting || Clock::now() < transfer.due) continue;
      const std::string piece = transfer.sent < pieces ? std::string(1024, 's') : "";
      xcb_change_property(owner.connection, XCB_PROP_MODE_REPLACE, transfer.to.requestor, transfer.to.property,
                          owner.atoms[utf8Atom], 8, static_cast<uint32_t>(piece.size()), piece.data());
      transfer.waiting = true;
      if (transfer.sent++ == pieces) {
        xcb_flush(owner.connection);
        _exit(0);
      }
    }
  };
  return run(clipboardAtom, behaviour);
}

// Never answers, but changes a property of its own on every requestor's window each second.
int poke() {
  auto requestors = std::make_shared<std::vector<xcb_window_t>>();
  Behaviour behaviour;
  behaviour.request = [=](Owner&, const xcb_selection_request_event_t& request) {
    if (std::find(requestors->begin(), requestors->end(), request.requestor) == requestors->end())
      requestors->push_back(request.requestor);
  };
  behaviour.tick = [=](Owner& owner) {
    for (xcb_window_t window : *requestors)
      xcb_change_property(owner.connection, XCB_PROP_MODE_REPLACE, window, owner.atoms[pokeAtom], XCB_ATOM_STRING, 8,
                          4, "poke");
  };
  return run(clipboardAtom, behaviour);
}

// Offers UTF8_STRING and the password manager's hint; answers the text, and the hint with
// `hint` (nothing at all when it is empty).
int hinted(const std::string& hint) {
  Behaviour behaviour;
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom))
      return answerTargets(owner, request, {owner.atoms[utf8Atom], owner.atoms[hintAtom]});
    if (is(owner, request, utf8Atom)) return answerText(owner, request, "a hinted selection");
    if (is(owner, request, hintAtom) && !hint.empty()) return answerText(owner, request, hint);
  };
  return run(clipboardAtom, behaviour);
}

// Lists 262,000 targets, UTF8_STRING among the first of them, and answers the text.
int hugeTargets() {
  Behaviour behaviour;
  behaviour.request = [](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom)) {
      std::vector<xcb_atom_t> atoms(262000);
      // The predefined atoms, over and over: every one has a name to ask for.
      for (size_t i = 0; i < atoms.size(); ++i) atoms[i] = static_cast<xcb_atom_t>(1 + i % XCB_ATOM_WM_TRANSIENT_FOR);
      atoms[100] = owner.atoms[utf8Atom];
      return answerTargets(owner, request, atoms);
    }
    if (is(owner, request, utf8Atom)) return answerText(owner, request, "after a huge list of targets");
    notify(owner, request, XCB_ATOM_NONE);
  };
  return run(clipboardAtom, behaviour);
}

// Answers UTF8_STRING with one property of `size` bytes.
int oversized(size_t size) {
  Behaviour behaviour;
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom)) return answerTargets(owner, request, {owner.atoms[utf8Atom]});
    if (is(owner, request, utf8Atom)) return answerHuge(owner, request, size);
    notify(owner, request, XCB_ATOM_NONE);
  };
  return run(clipboardAtom, behaviour);
}

// `vanish` lists UTF8_STRING, then announces INCR for it and exits before sending a byte;
// `stall` answers nothing at all.
int misbehave(bool vanish) {
  Behaviour behaviour;
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (!vanish) return;
    if (is(owner, request, targetsAtom)) return answerTargets(owner, request, {owner.atoms[utf8Atom]});
    startIncr(owner, request);
    _exit(0);
  };
  return run(clipboardAtom, behaviour);
}

// Set by SIGUSR1: the owner is to clear the clipboard.
volatile sig_atomic_t clearWanted = 0;

// The server's time now, as a key press that makes a copy carries it.
xcb_timestamp_t keyPressTime(Owner& owner);

// Answers UTF8_STRING with `text` until SIGUSR1, then clears the clipboard as an application that
// empties it does: "empty" takes it again with an empty text from the same window, "none" sets the
// owner to None with CurrentTime, "none-timed" with the server's time as its own; and stays
// running. Its copy carries a time `age` milliseconds before it took the clipboard, as a copy made
// that long ago does.
int clearOnSignal(const std::string& how, uint32_t age, const std::string& text) {
  const bool empty = how == "empty";
  signal(SIGUSR1, [](int) { clearWanted = 1; });
  auto cleared = std::make_shared<bool>(false);
  Behaviour behaviour;
  behaviour.every = std::chrono::milliseconds(50);
  behaviour.take = [=](Owner& owner, xcb_atom_t selection) {
    const xcb_timestamp_t time = age ? keyPressTime(owner) - age : XCB_CURRENT_TIME;
    xcb_set_selection_owner(owner.connection, owner.window, selection, time);
    free(xcb_get_selection_owner_reply(owner.connection, xcb_get_selection_owner(owner.connection, selection),
                                       nullptr));
    return write(STDOUT_FILENO, "+", 1) == 1;
  };
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom)) return answerTargets(owner, request, {owner.atoms[utf8Atom]});
    if (is(owner, request, utf8Atom)) return answerText(owner, request, *cleared ? "" : text);
    notify(owner, request, XCB_ATOM_NONE);
  };
  behaviour.tick = [=](Owner& owner) {
    if (clearWanted != 1) return;
    clearWanted = 2;
    *cleared = true;
    const xcb_timestamp_t time = how == "none-timed" ? keyPressTime(owner) : XCB_CURRENT_TIME;
    xcb_set_selection_owner(owner.connection, empty ? owner.window : xcb_window_t{XCB_NONE},
                            owner.atoms[clipboardAtom], time);
  };
  return run(clipboardAtom, behaviour);
}

// Answers TARGETS and UTF8_STRING with `text`.
Behaviour serving(const std::string& text) {
  Behaviour behaviour;
  behaviour.request = [=](Owner& owner, const xcb_selection_request_event_t& request) {
    if (is(owner, request, targetsAtom)) return answerTargets(owner, request, {owner.atoms[utf8Atom]});
    if (is(owner, request, utf8Atom)) return answerText(owner, request, text);
    notify(owner, request, XCB_ATOM_NONE);
  };
  return behaviour;
}

// The server's time now, as a key press that makes a copy carries it.
xcb_timestamp_t keyPressTime(Owner& owner) {
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(owner.connection, owner.window, XCB_CW_EVENT_MASK, &mask);
  return serverTime(owner.connection, owner.window, owner.atoms[timeAtom]);
}

// `late-copy` is an application whose copy takes a moment: it takes the time of its key press,
// writes "+", and sets CLIPBOARD with that time only on SIGUSR1, then serves `text`.
int lateCopy(const std::string& text) {
  Behaviour behaviour = serving(text);
  behaviour.take = [](Owner& owner, xcb_atom_t selection) {
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    const xcb_timestamp_t pressed = keyPressTime(owner);
    if (write(STDOUT_FILENO, "+", 1) != 1) return false;
    int received = 0;
    sigwait(&go, &received);
    xcb_set_selection_owner(owner.connection, owner.window, selection, pressed);
    return xcb_flush(owner.connection) > 0;
  };
  return run(clipboardAtom, behaviour);
}

// `chase-copy` is a user who copies the moment the clipboard changes: it writes "+" once it
// watches CLIPBOARD, and takes it at the first new owner it sees, then serves `text`.
int chaseCopy(const std::string& text) {
  Behaviour behaviour = serving(text);
  behaviour.take = [](Owner& owner, xcb_atom_t selection) {
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(owner.connection, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return false;
    free(xcb_xfixes_query_version_reply(owner.connection, xcb_xfixes_query_version(owner.connection, 5, 0), nullptr));
    xcb_xfixes_select_selection_input(owner.connection, owner.root, selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    free(xcb_get_input_focus_reply(owner.connection, xcb_get_input_focus(owner.connection), nullptr));
    if (write(STDOUT_FILENO, "+", 1) != 1) return false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(owner.connection)) {
      const bool changed = (event->response_type & 0x7f) == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
      free(event);
      if (changed) {
        xcb_set_selection_owner(owner.connection, owner.window, selection, XCB_CURRENT_TIME);
        return xcb_flush(owner.connection) > 0;
      }
    }
    return false;
  };
  return run(clipboardAtom, behaviour);
}

// `active-window` plays a window manager's part: it makes a window with _NET_WM_PID,
// WM_CLIENT_MACHINE and WM_CLASS, as applications set them, or takes another client's `named`
// one, names it in the root window's _NET_ACTIVE_WINDOW, writes "+" and waits to be stopped.
int activeWindow(xcb_window_t named) {
  const X11Connection x11 = connectX11();
  if (!x11.connection) return 1;
  xcb_connection_t* connection = x11.connection;
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, {"_NET_ACTIVE_WINDOW", "_NET_WM_PID"});
  xcb_window_t window = named;
  if (window == XCB_NONE) {
    window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, x11.root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const char classes[] = "term\0Test-Term";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atoms[1], XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(strlen(host)), host);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof classes, classes);
    xcb_map_window(connection, window);
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, x11.root, atoms[0], XCB_ATOM_WINDOW, 32, 1, &window);
  free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  if (write(STDOUT_FILENO, "+", 1) != 1) return 1;
  for (;;) pause();
}

}  // namespace

// Modes: stall, vanish, drip, primary-drip, poke, hint-silent, hint-long, huge-targets,
// oversized [<bytes>] (192 MiB unless given), clear [none|none-timed|empty [<age ms> [<text>]]]
// (empties the clipboard on SIGUSR1, by None unless told, its copy that old), slow-incr,
// late-copy <text> and chase-copy <text> (which write "+" before they own it); and active-window
// [<window id>], a window that the root window names as active.
int hostileX11(const std::vector<std::string>& args) {
  const std::string& mode = args[0];
  if (mode == "stall" || mode == "vanish") return misbehave(mode == "vanish");
  if (mode == "drip" || mode == "primary-drip") return drip(mode == "drip" ? clipboardAtom : primaryAtom);
  if (mode == "poke") return poke();
  if (mode == "hint-silent") return hinted("");
  if (mode == "hint-long") return hinted(std::string(100, 'a'));
  if (mode == "huge-targets") return hugeTargets();
  if (mode == "clear")
    return clearOnSignal(args.size() > 1 ? args[1] : "none", args.size() > 2 ? std::stoul(args[2]) : 0,
                         args.size() > 3 ? args[3] : "cleared on purpose");
  if (mode == "active-window")
    return activeWindow(args.size() > 1 ? static_cast<xcb_window_t>(std::stoul(args[1], nullptr, 0)) : XCB_NONE);
  if (mode == "slow-incr") return slowIncr();
  if (mode == "late-copy" && args.size() > 1) return lateCopy(args[1]);
  if (mode == "chase-copy" && args.size() > 1) return chaseCopy(args[1]);
  if (mode == "oversized") return oversized(args.size() > 1 ? std::stoull(args[1]) : size_t{192} << 20);
  return 2;
}
