// Serving the selection through ext-data-control-v1 or wlr-data-control-unstable-v1, with
// non-blocking writes so that one slow reader holds up no other.
#include "quillo_cli/clipboard/wayland.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_cli/clipboard/wayland_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long readers that started before the selection changed hands may still take.
constexpr auto lastReadersPatience = std::chrono::seconds(5);
// How long a reader may take nothing before we drop it: one that never reads would otherwise hold
// a descriptor for as long as we own the selection.
constexpr auto stalledReaderPatience = std::chrono::seconds(10);
constexpr size_t writeChunk = 1 << 16;

// One reader's pipe, how far its form has been written, and when it last took any of it.
struct Writer {
  int fd = -1;
  std::string_view bytes;
  size_t offset = 0;
  Clock::time_point progress;
};

// One selection of the clipboard as the device told it: an offer or none, and whether its source
// offered the copy mark, as ours does.
struct Seen {
  bool offer = false;
  bool marked = false;
};

struct Session {
  const std::vector<Form>* forms = nullptr;
  WaylandGlobals globals;
  std::vector<Writer> writers;
  bool cancelled = false;
  bool finished = false;
  bool occupied = false;  // another client's selection is the clipboard's
  std::set<void*> marked;  // the live offers whose source offered the copy mark
  // Replacing a selection: the names it offers of those `known`, the names of those each live
  // offer's source offered, and whether the clipboard's selection offered just those.
  const std::vector<std::string>* over = nullptr;
  const std::vector<std::string_view>* known = nullptr;
  std::map<void*, std::vector<std::string>> names;
  bool overThere = false;
  // The clipboard's selections since it was found empty, in the order the compositor made them.
  std::vector<Seen> seen;
  bool checked = false;
};

template <class P>
void onSend(void* data, typename P::Source*, const char* type, int32_t fd) {
  Session& session = *static_cast<Session*>(data);
  const Form* form = findForm(*session.forms, type);
  if (!form || session.cancelled) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  session.writers.push_back({fd, form->bytes, 0, Clock::now()});
}

template <class P>
void onCancelled(void* data, typename P::Source*) {
  static_cast<Session*>(data)->cancelled = true;
}

template <class P>
void onOfferType(void* data, typename P::Offer* offer, const char* type) {
  Session& session = *static_cast<Session*>(data);
  if (type == kCopyMarkType) session.marked.insert(offer);
  if (session.over && !session.checked &&
      std::find(session.known->begin(), session.known->end(), type) != session.known->end()) {
    std::vector<std::string>& names = session.names[offer];
    if (std::find(names.begin(), names.end(), type) == names.end()) names.push_back(type);
  }
}

template <class P>
void onDataOffer(void* data, typename P::Device*, typename P::Offer* offer) {
  static const typename P::OfferListener listener = {onOfferType<P>};
  P::listen(offer, &listener, data);
}

// Offers of the current selection (our own included) are of no use to a server; only whether
// there is one, and, for the keeper, which came since the clipboard was found empty.
template <class P>
void onSelection(void* data, typename P::Device*, typename P::Offer* offer) {
  Session& session = *static_cast<Session*>(data);
  session.occupied = offer != nullptr;
  if (session.over && !session.checked) session.overThere = offer && session.names[offer] == *session.over;
  session.names.erase(offer);
  if (session.checked) session.seen.push_back({offer != nullptr, session.marked.contains(offer)});
  session.marked.erase(offer);
  if (offer) P::destroy(offer);
}

template <class P>
void onPrimarySelection(void* data, typename P::Device*, typename P::Offer* offer) {
  static_cast<Session*>(data)->marked.erase(offer);
  static_cast<Session*>(data)->names.erase(offer);
  if (offer) P::destroy(offer);
}

template <class P>
void onFinished(void* data, typename P::Device*) {
  static_cast<Session*>(data)->finished = true;
}

// Writes what each ready reader can take now; returns the writers that still have more to take
// and have taken some of it lately.
std::vector<Writer> writeReady(std::vector<Writer> writers, const std::vector<pollfd>& polled) {
  std::vector<Writer> left;
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < writers.size(); ++i) {
    Writer& writer = writers[i];
    const short events = polled[i + 1].revents;
    bool keep = true;
    if (events & (POLLOUT | POLLERR | POLLHUP)) {
      const size_t size = std::min(writeChunk, writer.bytes.size() - writer.offset);
      const ssize_t n = size == 0 ? 0 : write(writer.fd, writer.bytes.data() + writer.offset, size);
      if (n > 0) {
        writer.offset += static_cast<size_t>(n);
        writer.progress = now;
      }
      // A reader that closed its end (EPIPE) gets nothing more; EAGAIN just waits for the next round.
      if (writer.offset == writer.bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) keep = false;
    }
    if (now - writer.progress >= stalledReaderPatience) keep = false;
    if (keep) {
      left.push_back(writer);
    } else {
      close(writer.fd);
    }
  }
  return left;
}

void serveEvents(wl_display* display, Session& session) {
  Clock::time_point cancelledAt;
  for (;;) {
    // A finished device (the seat went away) ends the service as a newer selection does.
    if (session.finished) session.cancelled = true;
    if (session.cancelled) {
      if (cancelledAt == Clock::time_point()) cancelledAt = Clock::now();
      if (session.writers.empty() || Clock::now() - cancelledAt > lastReadersPatience) break;
    }
    // Empty forms need no pipe readiness: close them at once.
    std::erase_if(session.writers, [](const Writer& w) {
      if (!w.bytes.empty()) return false;
      close(w.fd);
      return true;
    });
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return;
    }
    wl_display_flush(display);
    std::vector<pollfd> polled = {{wl_display_get_fd(display), POLLIN, 0}};
    Clock::time_point wake = Clock::time_point::max();
    for (const Writer& writer : session.writers) {
      polled.push_back({writer.fd, POLLOUT, 0});
      wake = std::min(wake, writer.progress + stalledReaderPatience);
    }
    if (session.cancelled) wake = std::min(wake, Clock::now() + std::chrono::milliseconds(100));
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, INT32_MAX));
    }
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      wl_display_cancel_read(display);
      return;
    }
    if (polled[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (wl_display_read_events(display) < 0) return;
    } else {
      wl_display_cancel_read(display);
    }
    session.writers = writeReady(std::move(session.writers), polled);
    if (wl_display_dispatch_pending(display) < 0) return;
  }
}

template <class P>
std::string serveWith(wl_display* display, Session& session, typename P::Manager* manager, Readiness& readiness,
                      const std::string& name, bool onlyIfEmpty) {
  static const typename P::SourceListener sourceListener = {onSend<P>, onCancelled<P>};
  static const typename P::DeviceListener deviceListener = {onDataOffer<P>, onSelection<P>, onFinished<P>,
                                                            onPrimarySelection<P>};
  // The source and its forms first, so that taking the clipboard is one request.
  typename P::Source* source = P::createSource(manager);
  P::listen(source, &sourceListener, &session);
  for (const Form& form : *session.forms) P::offer(source, std::string(form.type).c_str());
  typename P::Device* device = P::getDevice(manager, session.globals.seat);
  P::listen(device, &deviceListener, &session);
  // The device tells the clipboard's selection at once. Data-control has no way to take the
  // clipboard only while it is empty: a selection the compositor makes between its answer and our
  // set is replaced by ours, and its source cancelled. That window, one round trip, cannot be
  // closed; the keeper sets at once after the answer, and finds out below whether one came.
  if (onlyIfEmpty) {
    // Onto an empty clipboard, or over the desktop keeper's selection alone.
    const bool answered = wl_display_roundtrip(display) >= 0;
    if (!answered || (session.over ? !session.overThere : session.occupied)) {
      P::destroy(source);
      P::destroy(device);
      if (!answered) return "lost the connection to the Wayland display " + name;
      return session.over ? "the selection it was to replace is no longer the clipboard's"
                          : "a newer selection took the clipboard first";
    }
  }
  session.checked = true;
  P::setSelection(device, source);
  if (wl_display_roundtrip(display) < 0) return "lost the connection to the Wayland display " + name;
  if (session.finished) return "the Wayland display " + name + " did not give us the clipboard";
  // The device tells every selection in the order the compositor made them, ours among them: one
  // before ours came in the window above, and ours replaced it. (A `quillo-cli copy` there would
  // be taken for ours, by its mark.) The entry is taken off again rather than served in place of
  // the newer copy, which cannot be brought back.
  const auto ours = std::find_if(session.seen.begin(), session.seen.end(), [](const Seen& s) { return s.marked; });
  if (onlyIfEmpty && ours != session.seen.begin() && ours != session.seen.end() && std::prev(ours)->offer) {
    // Replacing, the one before ours is a newer copy too: the keeper's selection was the one found.
    P::destroy(source);
    P::destroy(device);
    wl_display_roundtrip(display);
    return "a newer selection came just before the entry went back and was replaced by it; the entry was taken off "
           "again";
  }
  reportReady(readiness);
  // A cancelled source was replaced by a newer one already: serveEvents then ends at once, and
  // the newer copy stands.
  serveEvents(display, session);
  for (const Writer& writer : session.writers) close(writer.fd);
  P::destroy(device);
  P::destroy(source);
  return "";
}

std::string serveOnWayland(const std::vector<Form>& forms, Readiness& readiness, bool onlyIfEmpty,
                           const std::vector<std::string>* over = nullptr,
                           const std::vector<std::string_view>* known = nullptr) {
  const char* variable = std::getenv("WAYLAND_DISPLAY");
  const std::string name = variable ? variable : "";
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return "cannot connect to the Wayland display " + name;
  Session session;
  session.forms = &forms;
  session.over = over;
  session.known = known;
  const WaylandGlobals& globals = session.globals;
  listenToGlobals(display, session.globals);
  std::string reason;
  if (wl_display_roundtrip(display) < 0) {
    reason = "lost the connection to the Wayland display " + name;
  } else if (!globals.seat) {
    reason = "the Wayland display " + name + " has no seat";
  } else if (globals.extManager) {
    reason = serveWith<ExtDataControl>(display, session, globals.extManager, readiness, name, onlyIfEmpty);
  } else if (globals.wlrManager) {
    reason = serveWith<WlrDataControl>(display, session, globals.wlrManager, readiness, name, onlyIfEmpty);
  } else {
    reason = "the Wayland display " + name + " offers no data-control clipboard";
  }
  destroyGlobals(session.globals);
  wl_display_disconnect(display);
  return reason;
}

}  // namespace

std::string serveWayland(const std::vector<Form>& forms, Readiness& readiness) {
  return serveOnWayland(forms, readiness, false);
}

std::string keepWayland(const std::vector<Form>& forms, Readiness& readiness) {
  return serveOnWayland(forms, readiness, true);
}

std::string replaceOnWayland(const std::vector<Form>& forms, const std::vector<std::string>& over,
                             const std::vector<std::string_view>& known, Readiness& readiness) {
  return serveOnWayland(forms, readiness, true, &over, &known);
}
