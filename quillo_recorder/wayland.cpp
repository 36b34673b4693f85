// Watching the selection on Wayland through ext-data-control-v1 (else wlr-data-control) and
// reading each new selection's forms through pipes, the display served all the while.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/text.h"
#include "quillo_recorder/forms.h"
#include "quillo_recorder/keeper.h"
#include "quillo_recorder/recorder.h"
#include "quillo_recorder/source_app.h"
#include "quillo_recorder/wayland_windows.h"

namespace {

// How long the compositor has to answer a sync. One whose queue to us overflowed has dropped our
// events and drops us only on our next request; without a question of ours we would wait on a
// silent socket for ever.
constexpr auto answerPatience = std::chrono::seconds(5);
// How often an idle recorder asks all the same: rarely enough to cost nothing.
constexpr auto idleCheck = std::chrono::seconds(60);
// After a selection that held more than this, its memory goes back to the system.
constexpr size_t kLargeSelection = size_t{1} << 20;

// The names an offer's source offered that the recorder may read: however many names a source
// offers, an offer holds no more than these few.
struct Offered {
  std::vector<std::string> types;
  uint64_t token = 0;  // which selection it is, once it is one
  std::string appId;   // the application id of the window active when it became the selection
};

struct Session {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  ext_data_control_manager_v1* extManager = nullptr;
  zwlr_data_control_manager_v1* wlrManager = nullptr;
  uint32_t wlrVersion = 0;
  Windows windows;  // the desktop's windows, where it tells which is active
  std::map<void*, Offered> offered;  // every live offer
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
  uint64_t events = 0;               // data-control events so far; each batch is followed by a sync
  wl_callback* sync = nullptr;       // the sync not answered yet
  Clock::time_point answerBy;
  Clock::time_point nextCheck;
  bool finished = false;
  bool stop = false;
  bool lost = false;
  bool unanswered = false;  // lost because a sync went unanswered
};

template <class P>
void onOfferType(void* data, typename P::Offer* offer, const char* type) {
  Session& session = *static_cast<Session*>(data);
  ++session.events;
  Offered& offered = session.offered[offer];
  const std::vector<std::string_view>& read = namesRead();
  if (std::find(read.begin(), read.end(), type) != read.end() &&
      std::find(offered.types.begin(), offered.types.end(), type) == offered.types.end())
    offered.types.emplace_back(type);
}

template <class P>
void onDataOffer(void* data, typename P::Device*, typename P::Offer* offer) {
  static const typename P::OfferListener listener = {onOfferType<P>};
  Session& session = *static_cast<Session*>(data);
  ++session.events;
  session.offered[offer];
  P::listen(offer, &listener, data);
}

// True, once, for the selection of the server that put the newest entry back: it takes the
// clipboard next, and its selection is that entry again, already logged as put back.
bool takeKept(Session& session, void* const* slot, const Offered& offered) {
  return slot == &session.clipboard && std::exchange(session.kept, false) &&
         std::find(offered.types.begin(), offered.types.end(), kCopyMarkType) != offered.types.end();
}

// Replaces the selection waiting to be read by `offer`. One replaced before it was read is left
// out; the one being read is destroyed by its reader, which sees the newer one and stops.
template <class P>
void replace(Session& session, void*& slot, typename P::Offer* offer) {
  ++session.events;
  if (slot && slot != session.reading) {
    // The server that put the newest entry back may lose the clipboard before its offer is read.
    const bool keptOne = takeKept(session, &slot, session.offered[slot]);
    if (session.watching && !keptOne)
      logLine(std::string("left out a selection: ") +
              (offer ? "a newer selection replaced it before it was read" : "its owner let it go before it was read") +
              " (of the " + (&slot == &session.primary ? "primary selection" : "clipboard") + ")");
    session.offered.erase(slot);
    P::destroy(static_cast<typename P::Offer*>(slot));
  }
  if (&slot == &session.clipboard) {
    // A selection that comes after the clipboard emptied is the one to keep, not the older one.
    if (offer) {
      session.vanished.reset();
    } else if (session.clipboardToken) {
      session.vanished = session.clipboardToken;
    }
    session.clipboardToken = offer ? session.offered[offer].token : 0;
  }
  slot = offer;
}

template <class P>
void onSelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  if (offer) {
    Offered& offered = session.offered[offer];
    offered.token = ++session.selections;
    offered.appId = activeAppId(session.windows);
  }
  replace<P>(session, session.clipboard, offer);
}

template <class P>
void onPrimarySelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  if (options.primary) {
    if (offer) {
      Offered& offered = session.offered[offer];
      offered.token = ++session.selections;
      offered.appId = activeAppId(session.windows);
    }
    replace<P>(session, session.primary, offer);
  } else if (offer) {
    ++session.events;
    session.offered.erase(offer);
    P::destroy(offer);
  }
}

template <class P>
void onFinished(void* data, typename P::Device*) {
  static_cast<Session*>(data)->finished = true;
}

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  Session& session = *static_cast<Session*>(data);
  if (!session.seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    session.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
    session.extManager = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    // Version 2 adds the primary selection.
    session.wlrVersion = std::min<uint32_t>(version, 2);
    session.wlrManager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, session.wlrVersion));
  } else {
    bindWindows(session.windows, registry, name, interface, version);
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

void onAnswered(void* data, wl_callback* callback, uint32_t) {
  Session& session = *static_cast<Session*>(data);
  wl_callback_destroy(callback);
  session.sync = nullptr;
  session.nextCheck = Clock::now() + idleCheck;
}

// Asks the compositor for an answer, unless a question is open already.
void ask(Session& session) {
  static const wl_callback_listener listener = {onAnswered};
  if (session.sync) return;
  session.sync = wl_display_sync(session.display);
  wl_callback_add_listener(session.sync, &listener, &session);
  session.answerBy = Clock::now() + answerPatience;
}

int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 24 * 3600 * 1000));
}

// Waits for the display, the pipe `fd` (none when -1), a stop signal, a retry of the history or
// `wake`, and dispatches what came from the display. Returns the pipe's events.
short waitOnce(Session& session, int fd, Clock::time_point wake) {
  const uint64_t events = session.events;
  while (wl_display_prepare_read(session.display) != 0) {
    if (wl_display_dispatch_pending(session.display) < 0) {
      session.lost = true;
      return 0;
    }
  }
  if (wl_display_flush(session.display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(session.display);
    session.lost = true;
    return 0;
  }
  int timeout = millisecondsUntil(std::min(wake, session.sync ? session.answerBy : session.nextCheck));
  if (const int retry = retryDelay(); retry >= 0) timeout = std::min(timeout, retry);
  pollfd fds[3] = {{wl_display_get_fd(session.display), POLLIN, 0}, {stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int ready = poll(fds, 3, timeout);
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(session.display) < 0) session.lost = true;
  } else {
    wl_display_cancel_read(session.display);
  }
  if (ready > 0 && (fds[1].revents & POLLIN)) session.stop = true;
  if (!session.lost && wl_display_dispatch_pending(session.display) < 0) session.lost = true;
  if (!session.lost) {
    if (session.events != events || (!session.sync && Clock::now() >= session.nextCheck)) {
      ask(session);
    } else if (session.sync && Clock::now() >= session.answerBy) {
      session.lost = session.unanswered = true;
    }
  }
  if (retryDelay() == 0) retryKept();
  return ready > 0 ? fds[2].revents : 0;
}

// The bytes of one form, in address space set aside for the most it may hold and one byte more:
// pages are taken only as bytes arrive, and a large form never sits in memory twice as a
// growing string's old and new buffers would.
struct Received {
  char* data = nullptr;
  size_t size = 0;
  size_t reserved = 0;
  Received() = default;
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() {
    if (data) munmap(data, reserved);
  }
  std::string_view bytes() const { return {data, size}; }
};

// How the read of one form ended.
enum class Got { whole, tooLarge, late, superseded, stopped, failed };

// One form of `offer`, the newest selection of `slot` when the read began, whole within its
// deadline. It ends early when more than `cap` bytes come, a newer selection takes the slot, a
// stop signal comes or the display is lost.
template <class P>
Got readForm(Session& session, void* const* slot, typename P::Offer* offer, const std::string& type, size_t cap,
             Received& into) {
  into.reserved = cap + 1;
  void* mapped = mmap(nullptr, into.reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return Got::failed;
  into.data = static_cast<char*>(mapped);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Got::failed;
  P::receive(offer, type.c_str(), pipeFds[1]);
  close(pipeFds[1]);
  const Clock::time_point start = Clock::now();
  Got got = Got::late;
  for (;;) {
    if (*slot && *slot != offer) {
      got = Got::superseded;
      break;
    }
    const Clock::time_point deadline = formDeadline(start, into.size);
    if (Clock::now() >= deadline) break;
    const short events = waitOnce(session, pipeFds[0], deadline);
    if (session.stop || session.lost) {
      got = Got::stopped;
      break;
    }
    if (!(events & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(pipeFds[0], into.data + into.size, into.reserved - into.size);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      got = n == 0 ? Got::whole : Got::failed;
      break;
    }
    into.size += static_cast<size_t>(n);
    if (into.size > cap) {
      got = Got::tooLarge;
      break;
    }
  }
  close(pipeFds[0]);
  return got;
}

// What the owner did to a form that did not come whole, as the log says it.
std::string detailOf(Got got, size_t cap) {
  switch (got) {
    case Got::tooLarge: return "it holds more than " + std::to_string(cap) + " bytes";
    case Got::late: return "the owner did not send it in time";
    case Got::superseded: return "a newer selection came first";
    default: return "its pipe failed";
  }
}

// "(of the clipboard: <detail>)": which selection a log line speaks of, and what happened to it.
std::string whichSelection(const Capture& capture, const std::string& detail) {
  return " (of the " + capture.selection + (detail.empty() ? "" : ": " + detail) + ")";
}

template <class P>
void readSelection(Session& session, void* const* slot, typename P::Offer* offer) {
  const Offered& offered = session.offered[offer];
  ReadPlan plan;
  std::string skip = planReading(offered.types, plan);
  Capture capture;
  capture.selection = slot == &session.primary ? "primary selection" : "clipboard";
  capture.token = offered.token;
  const bool keptOne = takeKept(session, slot, offered);
  size_t held = 0;
  std::string detail;
  if (skip.empty() && !plan.hint.empty()) {
    Received hint;
    const Got got = readForm<P>(session, slot, offer, plan.hint, kHintCap, hint);
    std::optional<std::string> value;
    if (got == Got::whole) value = std::string(hint.bytes());
    if (got == Got::superseded) {
      skip = "a newer selection came before its password manager's hint";
    } else if (!hintAllowsRecording(value)) {
      skip = "a password manager's hint that does not clearly say it is no secret";
      if (got != Got::whole) detail = detailOf(got, kHintCap);
    }
  }
  if (skip.empty()) {
    Received text;
    const Got got = readForm<P>(session, slot, offer, plan.text, options.maxSize, text);
    held = text.size;
    if (got != Got::whole) {
      skip = "its text did not arrive, or not within --max-size";
      detail = detailOf(got, options.maxSize);
    } else {
      capture.text = textFromForm(plan.text, text.bytes());
      if (capture.text.empty()) skip = "empty text";
    }
  }
  // HTML and RTF that do not come whole in time are left out of the capture, which keeps its text.
  const std::pair<const std::string*, std::optional<std::string>*> extras[] = {{&plan.html, &capture.html},
                                                                               {&plan.rtf, &capture.rtf}};
  for (const auto& [type, form] : extras) {
    if (!skip.empty() || type->empty() || session.stop || session.lost) continue;
    Received bytes;
    const Got got = readForm<P>(session, slot, offer, *type, options.maxSize, bytes);
    held += bytes.size;
    if (got != Got::whole) {
      logLine("recording a selection without its " + *type + " form" +
              whichSelection(capture, detailOf(got, options.maxSize)));
    } else if (form == &capture.html) {
      capture.html = htmlFromForm(bytes.bytes());
    } else if (bytes.size > 0) {
      capture.rtf = std::string(bytes.bytes());
    }
  }
  if (session.stop || session.lost) return;
  if (!skip.empty()) {
    if (!keptOne) logLine("left out a selection: " + skip + whichSelection(capture, detail));
  } else {
    // Data-control does not say which client owns the selection; the window that was active when
    // it was made stands for it, where the desktop says which that was.
    const SourceApp app = sourceOfAppId(offered.appId);
    capture.appName = app.name.empty() ? std::string(kUnknownAppName) : decodeUtf8(app.name);
    capture.bundleID = app.name.empty() ? std::string(kUnknownBundleID) : decodeUtf8(app.id);
    if (slot == &session.clipboard) session.recorded = capture.token;
    record(std::move(capture));
  }
  if (held > kLargeSelection) releaseMemory();
}

// Puts the newest entry back when the clipboard's owner let go of it. Data-control cannot tell an
// owner that ended from a client that emptied the clipboard; the keeper puts each selection back
// once at most, so a compositor that empties it does not start a fight, and one never recorded
// (left out, or gone before it was read) never comes back.
void keepVanished(Session& session) {
  const std::optional<uint64_t> vanished = std::exchange(session.vanished, std::nullopt);
  if (vanished && *vanished == session.recorded && keepNewest("clipboard", *vanished, KeptOn::wayland))
    session.kept = true;
}

template <class P>
Watch watchWith(Session& session, typename P::Manager* manager, const std::string& name, std::string& reason) {
  static const typename P::DeviceListener listener = {onDataOffer<P>, onSelection<P>, onFinished<P>,
                                                      onPrimarySelection<P>};
  typename P::Device* device = P::getDevice(manager, session.seat);
  P::listen(device, &listener, &session);
  // The selections there before the recorder started are not new: they are not recorded. Their
  // offers come before the answer to this first question.
  session.nextCheck = Clock::now() + idleCheck;
  ask(session);
  while (session.sync && !session.stop && !session.lost) waitOnce(session, -1, Clock::time_point::max());
  for (void** slot : {&session.clipboard, &session.primary}) {
    if (*slot) {
      session.offered.erase(*slot);
      P::destroy(static_cast<typename P::Offer*>(*slot));
      *slot = nullptr;
    }
  }
  session.watching = true;
  if (!session.stop && !session.lost && !session.finished)
    logLine(std::string("recording ") + (options.primary ? "the clipboard and the primary selection" : "the clipboard") +
            " of the Wayland display " + name + " into " + historyPath +
            (windowsProtocol(session.windows).empty()
                 ? "; the display does not say which window is active, so each entry's application is " +
                       std::string(kUnknownAppName)
                 : "; each entry's application is the active window's, from " + windowsProtocol(session.windows)));
  while (!session.stop && !session.lost && !session.finished) {
    waitOnce(session, -1, Clock::time_point::max());
    for (void** slot : {&session.clipboard, &session.primary}) {
      if (!*slot || session.stop || session.lost) continue;
      auto* offer = static_cast<typename P::Offer*>(*slot);
      session.reading = offer;
      readSelection<P>(session, slot, offer);
      session.reading = nullptr;
      // A newer selection may have come while this one was read; the slot then holds it.
      if (*slot == offer) *slot = nullptr;
      session.offered.erase(offer);
      P::destroy(offer);
    }
    keepVanished(session);
  }
  for (auto& [offer, types] : session.offered) P::destroy(static_cast<typename P::Offer*>(offer));
  if (session.sync) wl_callback_destroy(session.sync);
  P::destroy(device);
  if (session.stop) return Watch::stopped;
  reason = session.unanswered ? "the Wayland display " + name + " stopped answering" : "lost the Wayland display " + name;
  return Watch::displayLost;
}

// What the display is, for the lock that keeps a second recorder off it: its socket's device and
// inode, however WAYLAND_DISPLAY names it (a name in XDG_RUNTIME_DIR, or a path); else the name.
std::string displayKey(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = name.starts_with('/') ? name : std::string(runtime ? runtime : "") + "/" + name;
  struct stat socket;
  if (stat(path.c_str(), &socket) != 0) return name;
  return "wayland-" + std::to_string(socket.st_dev) + "-" + std::to_string(socket.st_ino);
}

}  // namespace

Watch watchWayland(std::string& reason) {
  const char* variable = std::getenv("WAYLAND_DISPLAY");
  if (!variable || !*variable) return Watch::unreachable;
  const std::string name = variable;
  Session session;
  session.display = wl_display_connect(nullptr);
  if (!session.display) {
    reason = "cannot connect to the Wayland display " + name;
    return Watch::unreachable;
  }
  static const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};
  wl_registry* registry = wl_display_get_registry(session.display);
  wl_registry_add_listener(registry, &registryListener, &session);
  Watch ended = Watch::unreachable;
  if (wl_display_roundtrip(session.display) < 0) {
    reason = "lost the connection to the Wayland display " + name;
  } else if (!session.seat) {
    reason = "the Wayland display " + name + " has no seat";
  } else if ((session.extManager || session.wlrManager) && !claimDisplay(displayKey(name), name)) {
    ended = Watch::claimed;
  } else if (session.extManager) {
    ended = watchWith<ExtDataControl>(session, session.extManager, name, reason);
  } else if (session.wlrManager) {
    ended = watchWith<WlrDataControl>(session, session.wlrManager, name, reason);
  } else {
    reason = "the Wayland display " + name + " offers no data-control clipboard";
  }
  if (session.extManager) ext_data_control_manager_v1_destroy(session.extManager);
  if (session.wlrManager) zwlr_data_control_manager_v1_destroy(session.wlrManager);
  session.windows.reset();
  if (session.seat) wl_seat_destroy(session.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(session.display);
  return ended;
}
