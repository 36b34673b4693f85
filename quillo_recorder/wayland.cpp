// Watching the selection on Wayland through ext-data-control-v1 (else wlr-data-control): the
// connection and its questions, the offers and selections it sends, the loop that reads each new
// selection, and connecting again when the display is lost.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_cli/clipboard/forms.h"
#include "quillo_recorder/capture.h"
#include "quillo_recorder/control.h"
#include "quillo_recorder/forms.h"
#include "quillo_recorder/keeper.h"
#include "quillo_recorder/recorder.h"
#include "quillo_recorder/wayland_session.h"
#include "quillo_recorder/wayland_windows.h"

namespace recorder_wayland {
namespace {

// How long the compositor has to answer a sync. One whose queue to us overflowed has dropped our
// events and drops us only on our next request; without a question of ours we would wait on a
// silent socket for ever.
constexpr auto answerPatience = std::chrono::seconds(5);
// How often an idle recorder asks all the same: rarely enough to cost nothing.
constexpr auto idleCheck = std::chrono::seconds(60);
// After events, the compositor is asked again no sooner than this: a lost connection still shows
// within a second, and a storm of selections costs no round trip for each.
constexpr auto askInterval = std::chrono::milliseconds(500);

// A lost display is connected to again, after a wait that doubles from the first to the longest;
// when none of the attempts begun within `attemptsFor` of the loss reaches it (each has
// answerPatience at most), the recorder ends. A connection that lasted `steadyConnection` was no
// failure: after its loss the wait starts from the first again.
constexpr std::chrono::milliseconds firstWait(100);
constexpr std::chrono::milliseconds longestWait(1000);
constexpr auto attemptsFor = std::chrono::seconds(5);
constexpr auto steadyConnection = std::chrono::seconds(2);

// What one connection leaves the next, when the display was lost.
struct Across {
  bool again = false;      // connecting again: at least one connection was made before
  bool announced = false;  // the line that says what is recorded has been logged
  bool watched = false;     // this connection took in the selections already there, and watched
  bool unanswered = false;  // this connection was lost because the display stopped answering
  // Per selection (the clipboard, the primary selection), the one whose read the loss ended.
  std::optional<Fingerprint> suspect[2];
  // The selections of every connection so far: a token is never used twice, since the keeper puts
  // each back at most once.
  uint64_t selections = 0;
};

// Whether the offer's source offered `name`, one of namesRead().
bool offersName(const Offered& offered, std::string_view name) {
  const std::vector<std::string_view>& read = namesRead();
  const auto place = static_cast<uint8_t>(std::find(read.begin(), read.end(), name) - read.begin());
  return std::find(offered.types.begin(), offered.types.end(), place) != offered.types.end();
}

template <class P>
void onOfferType(void* data, typename P::Offer*, const char* type) {
  Offered& offered = *static_cast<Offered*>(data);
  ++offered.session->events;
  // FNV-1a over every name and its end.
  for (const char* c = type;; ++c) {
    offered.fingerprint.hash = (offered.fingerprint.hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    if (!*c) break;
  }
  ++offered.fingerprint.count;
  const std::vector<std::string_view>& read = namesRead();
  const auto place = static_cast<uint8_t>(std::find(read.begin(), read.end(), type) - read.begin());
  if (place < read.size() && std::find(offered.types.begin(), offered.types.end(), place) == offered.types.end())
    offered.types.push_back(place);
}

template <class P>
void onDataOffer(void* data, typename P::Device*, typename P::Offer* offer) {
  static const typename P::OfferListener listener = {onOfferType<P>};
  Session& session = *static_cast<Session*>(data);
  ++session.events;
  if (session.spare.empty()) {
    session.records.push_back(std::make_unique<Offered>());
    session.records.back()->session = &session;
    session.spare.reserve(session.records.size());
    session.spare.push_back(session.records.back().get());
  }
  Offered& offered = *session.spare.back();
  session.spare.pop_back();
  offered.offer = offer;
  offered.types.clear();
  offered.fingerprint = {};
  offered.token = 0;
  offered.appId.clear();
  P::listen(offer, &listener, &offered);
}

// Destroys an offer and keeps its record for the next.
template <class P>
void release(Session& session, typename P::Offer* offer) {
  Offered& offered = offeredOf(offer);
  offered.offer = nullptr;
  session.spare.push_back(&offered);
  P::destroy(offer);
}

// True, once, for the next selection of the clipboard after the server that put the newest entry
// back started: it may be that server's, whose selection is that entry again, already logged as
// put back. It is, when it carries copy's mark.
bool maybeKept(Session& session, void* const* slot) {
  return slot == &session.clipboard && std::exchange(session.kept, false);
}
bool takeKept(Session& session, void* const* slot, const Offered& offered) {
  return maybeKept(session, slot) && offersName(offered, kCopyMarkType);
}

// Writes the lines of the selections replaced before they were read.
void writeReplaced(Session& session) {
  // The line of a selection replaced before it was read: newer (or emptied) and primary, or not.
  static const std::string replacedLines[2][2] = {
      {leftOutLine("clipboard", "its owner let it go before it was read"), leftOutLine("clipboard", kReplacedUnread)},
      {leftOutLine("primary selection", "its owner let it go before it was read"),
       leftOutLine("primary selection", kReplacedUnread)}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) logLines(replacedLines[i][j], std::exchange(session.replaced[i][j], 0));
}

// Replaces the selection waiting to be read by `offer`. One replaced before it was read is left
// out, and its offer destroyed at once; the one being read is destroyed by its reader, which sees
// the newer one and stops.
template <class P>
void replace(Session& session, void*& slot, typename P::Offer* offer) {
  ++session.events;
  if (slot && slot != session.reading) {
    // The server that put the newest entry back may lose the clipboard before its offer is read.
    const bool keptOne = takeKept(session, &slot, offeredOf(slot));
    if (session.watching && !keptOne) ++session.replaced[&slot == &session.primary][offer != nullptr];
    release<P>(session, static_cast<typename P::Offer*>(slot));
  }
  if (&slot == &session.clipboard) {
    // A selection that comes after the clipboard emptied is the one to keep, not the older one.
    if (offer) {
      session.vanished.reset();
      noteWaylandSelection(session, offeredOf(offer).token);
    } else if (session.clipboardToken) {
      // No compositor with data-control offers a selection again itself: the next one with the
      // newest entry's text is a user's copy, and stands.
      session.vanished = session.clipboardToken;
    }
    session.clipboardToken = offer ? offeredOf(offer).token : 0;
  }
  slot = offer;
}

template <class P>
void onSelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  if (offer) {
    Offered& offered = offeredOf(offer);
    offered.token = ++session.selections;
    offered.appId.assign(activeAppId(session.windows));
  }
  replace<P>(session, session.clipboard, offer);
}

template <class P>
void onPrimarySelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  if (session.recorder.options.primary) {
    if (offer) {
      Offered& offered = offeredOf(offer);
      offered.token = ++session.selections;
      offered.appId.assign(activeAppId(session.windows));
    }
    replace<P>(session, session.primary, offer);
  } else if (offer) {
    ++session.events;
    release<P>(session, offer);
  }
}

template <class P>
void onFinished(void* data, typename P::Device*) {
  static_cast<Session*>(data)->finished = true;
}

void onAnswered(void* data, wl_callback* callback, uint32_t) {
  Session& session = *static_cast<Session*>(data);
  wl_callback_destroy(callback);
  session.sync = nullptr;
  session.nextAsk = Clock::now() + askInterval;
  session.nextCheck = Clock::now() + idleCheck;
}

// Asks the compositor for an answer, unless a question is open already.
void ask(Session& session) {
  static const wl_callback_listener listener = {onAnswered};
  if (session.sync) return;
  session.asked = session.events;
  session.sync = wl_display_sync(session.display);
  wl_callback_add_listener(session.sync, &listener, &session);
  session.answerBy = Clock::now() + answerPatience;
}

int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 24 * 3600 * 1000));
}

void onCaughtUp(void* data, wl_callback* callback, uint32_t) {
  *static_cast<bool*>(data) = true;
  wl_callback_destroy(callback);
}

// Takes in everything the compositor sent until now, a round trip. False when it does not answer
// in time, a stop signal comes or the display is lost.
bool catchUp(Session& session) {
  static const wl_callback_listener listener = {onCaughtUp};
  bool answered = false;
  wl_callback* callback = wl_display_sync(session.display);
  wl_callback_add_listener(callback, &listener, &answered);
  const Clock::time_point deadline = Clock::now() + answerPatience;
  while (!answered && !session.stop && !session.lost && Clock::now() < deadline) waitOnce(session, -1, deadline);
  if (!answered) wl_callback_destroy(callback);
  return answered;
}

// Puts the newest entry back when the clipboard's owner let go of it. Data-control cannot tell an
// owner that ended from a client that emptied the clipboard; the keeper puts each selection back
// once at most, so a compositor that empties it does not start a fight, and one never recorded
// (left out, or gone before it was read) never comes back.
void keepVanished(Session& session) {
  if (!session.vanished || *session.vanished != session.recorded) {
    session.vanished.reset();
    return;
  }
  // A recorder that is behind may not have read a selection made since the clipboard emptied:
  // everything the compositor sent is taken in first, and such a selection stands. The keeper
  // then looks for itself, as close to taking the clipboard as data-control allows.
  if (!catchUp(session) || session.vanished != session.recorded) return;
  const uint64_t vanished = *std::exchange(session.vanished, std::nullopt);
  if (keepNewest(session.recorder, "clipboard", vanished, KeptOn::wayland)) session.kept = true;
}

// Puts the whole newest entry back over a desktop keeper's selection with fewer of its forms, just
// read, unless a newer selection came meanwhile: everything the compositor sent is taken in first.
void restoreOverKeeper(Session& session) {
  if (!session.recorder.keeper.reoffer || session.stop || session.lost) return;
  catchUp(session);
  const std::optional<uint64_t> now = session.clipboardToken ? std::optional(session.clipboardToken) : std::nullopt;
  if (restoreOverKeeper(session.recorder, now)) session.kept = true;
}

// Puts the newest entry back when the X11 application whose copy the compositor carries to Wayland
// went away: KWin goes on offering the forms of a selection that nobody can read any more, so
// Wayland shows no change. The entry goes back over that selection alone, once.
void keepOverX11Owner(Session& session) {
  if (!std::exchange(session.x11OwnerGone, false) || session.stop || session.lost) return;
  // A selection made since stands: everything the compositor sent is taken in first.
  if (!catchUp(session) || !session.clipboardToken || session.clipboardToken != session.recorded) return;
  if (keepOverDeadOwner(session.recorder, session.clipboardToken)) session.kept = true;
}

// Waits until `until`, retrying what a locked history kept back meanwhile; true when a stop signal
// came first.
bool pause(Recorder& recorder, Clock::time_point until) {
  for (;;) {
    if (retryDelay(recorder) == 0) retryKept(recorder);
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    int timeout = millisecondsUntil(until);
    if (const int retry = retryDelay(recorder); retry >= 0) timeout = std::min(timeout, retry);
    pollfd control = {recorder.controlFd, POLLIN, 0};
    if (poll(&control, 1, timeout) > 0 && (control.revents & POLLIN) && takeControl(recorder)) return true;
  }
}

template <class P>
Watch watchWith(Session& session, typename P::Manager* manager, const std::string& name, std::string& reason,
                Across& across) {
  static const typename P::DeviceListener listener = {onDataOffer<P>, onSelection<P>, onFinished<P>,
                                                      onPrimarySelection<P>};
  typename P::Device* device = P::getDevice(manager, session.globals.seat);
  P::listen(device, &listener, &session);
  // The selections already there come before the answer to this first question. They are read as
  // any other, unless one is the selection whose read the last connection's loss ended: reading it
  // may be what lost that connection.
  ask(session);
  while (session.sync && !session.stop && !session.lost) waitOnce(session, -1, Clock::time_point::max());
  void** slots[2] = {&session.clipboard, &session.primary};
  const bool endedReading = takeEndedReading(session.recorder);
  for (int i = 0; i < 2; ++i) {
    void*& slot = *slots[i];
    const bool suspect = slot && across.suspect[i] && offeredOf(slot).fingerprint == *across.suspect[i];
    if (slot && (endedReading || suspect)) {
      logLine(leftOutLine(i ? "primary selection" : "clipboard",
                          endedReading ? kEndedReadingUnread
                                       : "it looks like the one whose read ended when the connection was lost, "
                                         "and is not read again"));
      release<P>(session, static_cast<typename P::Offer*>(slot));
      slot = nullptr;
    }
    across.suspect[i].reset();
  }
  session.watching = true;
  if (!session.stop && !session.lost && !session.finished) {
    across.watched = true;
    if (!std::exchange(across.announced, true)) {
      logLine(std::string("recording ") +
              (session.recorder.options.primary ? "the clipboard and the primary selection" : "the clipboard") +
              " of the Wayland display " + name + " into " + session.recorder.historyPath +
              (windowsProtocol(session.windows).empty()
                   ? "; the display does not say which window is active, so each entry's application is " +
                         std::string(kUnknownAppName)
                   : "; each entry's application is the active window's, from " + windowsProtocol(session.windows)));
      // Applications are told apart by their windows alone here: without them none can be left out.
      if (windowsProtocol(session.windows).empty() && !session.recorder.options.ignoreApps.empty()) {
        logLine("--ignore-app leaves out nothing here: the display does not say which window is active");
        session.recorder.untoldSaid = true;
      }
    }
  }
  while (!session.stop && !session.lost && !session.finished) {
    waitOnce(session, -1, Clock::time_point::max());
    for (int i = 0; i < 2; ++i) {
      void** slot = slots[i];
      if (!*slot || session.stop || session.lost) continue;
      auto* offer = static_cast<typename P::Offer*>(*slot);
      session.reading = offer;
      readOffer<P>(session, slot, offer, maybeKept(session, slot));
      session.reading = nullptr;
      if (session.lost) across.suspect[i] = offeredOf(offer).fingerprint;
      // A newer selection may have come while this one was read; the slot then holds it.
      if (*slot == offer) *slot = nullptr;
      release<P>(session, offer);
    }
    restoreOverKeeper(session);
    keepVanished(session);
    keepOverX11Owner(session);
  }
  writeReplaced(session);
  for (const std::unique_ptr<Offered>& offered : session.records)
    if (offered->offer) P::destroy(static_cast<typename P::Offer*>(offered->offer));
  P::destroy(device);
  if (session.stop) return Watch::stopped;
  across.unanswered = session.unanswered;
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

// Connects to the display and watches it, until a stop signal or the loss of the display.
Watch connectAndWatch(Recorder& recorder, const std::string& name, std::string& reason, Across& across) {
  Session session(recorder);
  session.selections = across.selections;
  session.display = wl_display_connect(nullptr);
  if (!session.display) {
    reason = "cannot connect to the Wayland display " + name;
    return Watch::unreachable;
  }
  session.globals.wlrMostVersion = 2;  // version 2 adds the primary selection
  session.globals.other = [&session](wl_registry* registry, uint32_t id, const char* interface, uint32_t version) {
    bindWindows(session.windows, registry, id, interface, version);
  };
  listenToGlobals(session.display, session.globals);
  session.nextCheck = Clock::now() + idleCheck;
  watchXwayland(session);
  // The globals, by a deadline: a display that takes the connection need not answer.
  ask(session);
  while (session.sync && !session.stop && !session.lost) waitOnce(session, -1, Clock::time_point::max());
  Watch ended = Watch::unreachable;
  across.unanswered = session.unanswered;
  if (session.stop) {
    ended = Watch::stopped;
  } else if (session.lost) {
    reason = session.unanswered ? "the Wayland display " + name + " did not answer"
                                : "lost the connection to the Wayland display " + name;
  } else if (!session.globals.seat) {
    reason = "the Wayland display " + name + " has no seat";
  } else if ((session.globals.extManager || session.globals.wlrManager) && !claimDisplay(session.recorder, displayKey(name), name)) {
    ended = Watch::claimed;
  } else if (session.globals.extManager) {
    ended = watchWith<ExtDataControl>(session, session.globals.extManager, name, reason, across);
  } else if (session.globals.wlrManager) {
    ended = watchWith<WlrDataControl>(session, session.globals.wlrManager, name, reason, across);
  } else {
    reason = "the Wayland display " + name + " offers no data-control clipboard";
  }
  // The question still open, if any, whoever asked it.
  if (session.sync) wl_callback_destroy(session.sync);
  session.windows.reset();
  stopXwayland(session);
  destroyGlobals(session.globals);
  wl_display_disconnect(session.display);
  across.selections = session.selections;
  return ended;
}

}  // namespace

// Waits for the display, the pipe `fd` (none when -1), a stop signal, a retry of the history or
// `wake`, and dispatches what came from the display. Returns the pipe's events.
short waitOnce(Session& session, int fd, Clock::time_point wake) {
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
  const bool unasked = session.events != session.asked;
  int timeout = millisecondsUntil(
      std::min(wake, session.sync ? session.answerBy : unasked ? session.nextAsk : session.nextCheck));
  if (const int retry = retryDelay(session.recorder); retry >= 0) timeout = std::min(timeout, retry);
  pollfd fds[4] = {{wl_display_get_fd(session.display), POLLIN, 0},
                   {session.recorder.controlFd, POLLIN, 0},
                   {fd, POLLIN, 0},
                   {xwaylandFd(session), POLLIN, 0}};
  const int ready = poll(fds, 4, timeout);
  if (ready > 0 && fds[3].revents) takeXwayland(session);
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(session.display) < 0) session.lost = true;
  } else {
    wl_display_cancel_read(session.display);
  }
  if (ready > 0 && (fds[1].revents & POLLIN) && takeControl(session.recorder)) session.stop = true;
  if (!session.lost && wl_display_dispatch_pending(session.display) < 0) session.lost = true;
  writeReplaced(session);
  if (!session.lost) {
    const Clock::time_point now = Clock::now();
    if (session.sync) {
      if (now >= session.answerBy) session.lost = session.unanswered = true;
    } else if (session.events != session.asked ? now >= session.nextAsk : now >= session.nextCheck) {
      ask(session);
    }
  }
  if (retryDelay(session.recorder) == 0) retryKept(session.recorder);
  return ready > 0 ? fds[2].revents : 0;
}

}  // namespace recorder_wayland

using namespace recorder_wayland;

std::string waylandDisplayKey(const std::string& name) { return recorder_wayland::displayKey(name); }

Watch watchWayland(Recorder& recorder, std::string& reason) {
  const char* variable = std::getenv("WAYLAND_DISPLAY");
  if (!variable || !*variable) return Watch::unreachable;
  const std::string name = variable;
  Across across;
  std::chrono::milliseconds wait = firstWait;
  Clock::time_point lost;
  for (;;) {
    const Clock::time_point began = Clock::now();
    std::string why;
    across.watched = across.unanswered = false;
    const Watch ended = connectAndWatch(recorder, name, why, across);
    if (ended == Watch::stopped || ended == Watch::claimed) return ended;
    if (!across.again && ended == Watch::unreachable) {
      reason = why;  // never reached: the next display system may be there
      return ended;
    }
    if (ended == Watch::displayLost && across.watched) {
      // One line for each loss of a display that was watched; the attempts after it say nothing.
      logLine(why + ": connecting to it again");
      lost = Clock::now();
      if (lost - began >= steadyConnection) wait = firstWait;
    } else if (!across.again) {
      // Lost before it was watched the first time.
      logLine(why + ": connecting to it again");
      lost = Clock::now();
    } else if (Clock::now() - lost >= attemptsFor) {
      // A display that takes the connection and then drops it is there; one that cannot be
      // reached or does not answer for so long has gone.
      if (ended == Watch::unreachable || across.unanswered) {
        reason = "the Wayland display " + name + " did not come back within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(attemptsFor).count()) + " s (" +
                 why + ")";
        return Watch::displayLost;
      }
    }
    across.again = true;
    if (pause(recorder, Clock::now() + wait)) return Watch::stopped;
    wait = std::min(wait * 2, longestWait);
  }
}
