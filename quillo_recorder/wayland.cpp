// Watching the selection on Wayland through ext-data-control-v1 (else wlr-data-control) and
// reading each new selection's forms through pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_recorder/forms.h"
#include "quillo_recorder/recorder.h"

namespace {


// How long an owner may leave its pipe silent before the form is given up.
constexpr auto ownerPatience = std::chrono::seconds(2);

struct Session {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  ext_data_control_manager_v1* extManager = nullptr;
  zwlr_data_control_manager_v1* wlrManager = nullptr;
  uint32_t wlrVersion = 0;
  std::map<void*, std::vector<std::string>> offered;  // every live offer and its types
  void* clipboard = nullptr;                           // the newest selections, not yet read
  void* primary = nullptr;
  bool finished = false;
  bool stop = false;
  bool lost = false;
};

template <class P>
void onOfferType(void* data, typename P::Offer* offer, const char* type) {
  static_cast<Session*>(data)->offered[offer].emplace_back(type);
}

template <class P>
void onDataOffer(void* data, typename P::Device*, typename P::Offer* offer) {
  static const typename P::OfferListener listener = {onOfferType<P>};
  static_cast<Session*>(data)->offered[offer];
  P::listen(offer, &listener, data);
}

// Replaces the selection waiting to be read by `offer`; the one it replaces was never read.
template <class P>
void replace(Session& session, void*& slot, typename P::Offer* offer) {
  if (slot) {
    session.offered.erase(slot);
    P::destroy(static_cast<typename P::Offer*>(slot));
  }
  slot = offer;
}

template <class P>
void onSelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  replace<P>(session, session.clipboard, offer);
}

template <class P>
void onPrimarySelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  if (options.primary) {
    replace<P>(session, session.primary, offer);
  } else if (offer) {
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
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

// Waits for the display, a stop signal or a retry of the history; dispatches what came.
void dispatchOnce(Session& session) {
  while (wl_display_prepare_read(session.display) != 0) {
    if (wl_display_dispatch_pending(session.display) < 0) {
      session.lost = true;
      return;
    }
  }
  if (wl_display_flush(session.display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(session.display);
    session.lost = true;
    return;
  }
  pollfd fds[2] = {{wl_display_get_fd(session.display), POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int ready = poll(fds, 2, retryDelay());
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(session.display) < 0) session.lost = true;
  } else {
    wl_display_cancel_read(session.display);
  }
  if (fds[1].revents & POLLIN) session.stop = true;
  if (!session.lost && wl_display_dispatch_pending(session.display) < 0) session.lost = true;
  if (retryDelay() == 0) retryKept();
}

// One form of `offer` through a pipe, whole. False when the owner stalls, sends more than `cap`
// bytes, or a stop signal comes.
template <class P>
bool readForm(Session& session, typename P::Offer* offer, const std::string& type, size_t cap, std::string& bytes) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  P::receive(offer, type.c_str(), pipeFds[1]);
  close(pipeFds[1]);
  wl_display_flush(session.display);
  bytes.clear();
  bool whole = false;
  char buffer[1 << 16];
  for (;;) {
    pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::chrono::milliseconds(ownerPatience).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN)) {
      if (fds[1].revents & POLLIN) session.stop = true;
      break;
    }
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    if (bytes.size() + static_cast<size_t>(n) > cap) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  return whole;
}

template <class P>
void readSelection(Session& session, typename P::Offer* offer) {
  ReadPlan plan;
  std::string skip = planReading(session.offered[offer], plan);
  std::string bytes;
  Capture capture;
  if (skip.empty() && !plan.hint.empty()) {
    std::optional<std::string> hint;
    if (readForm<P>(session, offer, plan.hint, kHintCap, bytes)) hint = bytes;
    if (!hintAllowsRecording(hint)) skip = "a password manager's hint that does not clearly say it is no secret";
  }
  if (skip.empty()) {
    if (!readForm<P>(session, offer, plan.text, options.maxSize, bytes)) {
      skip = "its text did not arrive, or not within --max-size";
    } else {
      capture.text = textFromForm(plan.text, bytes);
      if (capture.text.empty()) skip = "empty text";
    }
  }
  if (session.stop) return;
  if (!skip.empty()) {
    logLine("left out a selection: " + skip);
    return;
  }
  if (!plan.html.empty() && readForm<P>(session, offer, plan.html, options.maxSize, bytes))
    capture.html = htmlFromForm(bytes);
  if (!plan.rtf.empty() && readForm<P>(session, offer, plan.rtf, options.maxSize, bytes) && !bytes.empty())
    capture.rtf = std::move(bytes);
  if (session.stop) return;
  // Data-control does not say which client owns the selection.
  capture.appName = kUnknownAppName;
  capture.bundleID = kUnknownBundleID;
  record(std::move(capture));
}

template <class P>
Watch watchWith(Session& session, typename P::Manager* manager, const std::string& name, std::string& reason) {
  static const typename P::DeviceListener listener = {onDataOffer<P>, onSelection<P>, onFinished<P>,
                                                      onPrimarySelection<P>};
  typename P::Device* device = P::getDevice(manager, session.seat);
  P::listen(device, &listener, &session);
  // The selections there before the recorder started are not new: they are not recorded.
  if (wl_display_roundtrip(session.display) < 0) session.lost = true;
  for (void** slot : {&session.clipboard, &session.primary}) {
    if (*slot) {
      session.offered.erase(*slot);
      P::destroy(static_cast<typename P::Offer*>(*slot));
      *slot = nullptr;
    }
  }
  if (!session.lost && !session.finished)
    logLine(std::string("recording ") + (options.primary ? "the clipboard and the primary selection" : "the clipboard") +
            " of the Wayland display " + name + " into " + historyPath);
  while (!session.stop && !session.lost && !session.finished) {
    dispatchOnce(session);
    for (void** slot : {&session.clipboard, &session.primary}) {
      if (!*slot || session.stop) continue;
      auto* offer = static_cast<typename P::Offer*>(*slot);
      readSelection<P>(session, offer);
      // A newer selection may have come while this one was read; the slot then holds it.
      if (*slot == offer) {
        session.offered.erase(offer);
        P::destroy(offer);
        *slot = nullptr;
      }
    }
  }
  P::destroy(device);
  if (session.stop) return Watch::stopped;
  reason = "lost the Wayland display " + name;
  return Watch::displayLost;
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
  } else if ((session.extManager || session.wlrManager) && !claimDisplay(name)) {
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
  if (session.seat) wl_seat_destroy(session.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(session.display);
  return ended;
}
