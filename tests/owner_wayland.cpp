// The suite's hostile clipboard owners on Wayland: data-control sources written with
// libwayland-client alone, each failing its readers in its own way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_cli/clipboard/wayland_registry.h"
#include "tests/test_owner.h"

namespace {

constexpr const char* kText = "text/plain;charset=utf-8";
constexpr const char* kHint = "x-kde-passwordManagerHint";

// One hostile owner: its mode and the readers' pipes it holds on to.
struct Owner {
  std::string mode;
  std::vector<int> dripping;  // each given one byte a second, never closed
  std::vector<int> held;      // never written, never closed
  WaylandGlobals globals;
  long perSecond = 0;  // storm: the most selections a second, 0 for as many as it can
};

// A storm ends on SIGTERM or SIGINT, and says on standard error how many selections it set.
volatile sig_atomic_t stormEnds = 0;

// The text each mode answers with: a line that names it.
std::string textOf(const std::string& mode) { return "after nothing, the " + mode + " owner's text"; }

// Writes all of `size` bytes of `data`, waiting while the pipe is full; false once the reader
// has gone.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sends what the client has queued, waiting while the socket is full: many requests at once
// would otherwise overflow the client's own buffer.
void flushAll(wl_display* display) {
  while (wl_display_flush(display) < 0 && errno == EAGAIN) {
    pollfd fds = {wl_display_get_fd(display), POLLOUT, 0};
    poll(&fds, 1, -1);
  }
}

// Reads and dispatches what the display sent, waiting up to `timeout` milliseconds for it; false
// when the connection is lost.
bool dispatchFor(wl_display* display, int timeout) {
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  wl_display_flush(display);
  pollfd fds = {wl_display_get_fd(display), POLLIN, 0};
  if (poll(&fds, 1, timeout) > 0) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    wl_display_cancel_read(display);
  }
  return wl_display_dispatch_pending(display) >= 0;
}

// Says once that this owner holds the selection: after taking it, or at the first reader, which
// may come before the answer that confirms it (and a vanishing owner is gone right after).
bool announce() {
  static bool announced = false;
  if (!announced) announced = write(STDOUT_FILENO, "+", 1) == 1;
  return announced;
}

template <class P>
void onSend(void* data, typename P::Source*, const char* type, int32_t fd) {
  Owner& owner = *static_cast<Owner*>(data);
  announce();
  // The reader may have made its pipe non-blocking; these owners write at their own pace.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool text = std::strcmp(type, kText) == 0;
  const std::string answer = textOf(owner.mode);
  if (owner.mode == "drip") {
    owner.dripping.push_back(fd);
    return;
  }
  if (owner.mode == "wedge" || (owner.mode == "hint-silent" && !text)) {
    owner.held.push_back(fd);
    return;
  }
  if (owner.mode == "hint-long" && !text) {
    writeAll(fd, std::string(100, 'n').data(), 100);
  } else if (owner.mode == "oversized") {
    const std::string chunk(1 << 16, 'o');
    for (int i = 0; i < (192 << 20) / (1 << 16) && writeAll(fd, chunk.data(), chunk.size()); ++i) {
    }
  } else if (owner.mode == "vanish") {
    writeAll(fd, answer.data(), answer.size() / 2);
    _exit(0);
  } else {
    writeAll(fd, answer.data(), answer.size());
  }
  close(fd);
}

template <class P>
void onCancelled(void* data, typename P::Source* source) {
  // A storm's sources are replaced by its next at once; the others keep theirs to the end.
  if (static_cast<Owner*>(data)->mode == "storm") P::destroy(source);
}

// The owner's own device sees every selection, its own too; it has no use for them.
template <class P>
void onDataOffer(void*, typename P::Device*, typename P::Offer*) {}

template <class P>
void onSelection(void*, typename P::Device*, typename P::Offer* offer) {
  if (offer) P::destroy(offer);
}

template <class P>
void onFinished(void*, typename P::Device*) {}

// Sets selections without pause (or `perSecond` a second), each a source of its own offering the
// mode's text, and serves their readers, until it is stopped. Reads what the compositor
// sends it without waiting, so that it keeps up with its own storm.
template <class P>
int storm(wl_display* display, Owner& owner, typename P::Manager* manager, typename P::Device* device,
          long perSecond) {
  static const typename P::SourceListener sourceListener = {onSend<P>, onCancelled<P>};
  const auto start = std::chrono::steady_clock::now();
  long count = 0;
  while (!stormEnds) {
    typename P::Source* source = P::createSource(manager);
    P::listen(source, &sourceListener, &owner);
    P::offer(source, kText);
    P::setSelection(device, source);
    ++count;
    if (count == 1 && (wl_display_roundtrip(display) < 0 || !announce())) return 1;
    flushAll(display);
    if (!dispatchFor(display, 0)) return 1;
    if (perSecond > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(count * 1000000 / perSecond));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%ld selections in %.1f s\n", count, seconds);
  return 0;
}

// Takes the selection with the mode's forms, says so on standard output, and then serves (or
// fails to serve) its readers until it is stopped.
template <class P>
int own(wl_display* display, Owner& owner, typename P::Manager* manager) {
  static const typename P::SourceListener sourceListener = {onSend<P>, onCancelled<P>};
  static const typename P::DeviceListener deviceListener = {onDataOffer<P>, onSelection<P>, onFinished<P>,
                                                            onSelection<P>};
  typename P::Source* source = P::createSource(manager);
  P::listen(source, &sourceListener, &owner);
  if (owner.mode == "many-types") {
    // About 200 KB of type names, more than the compositor's queue to a client holds at once.
    for (int i = 0; i < 900; ++i) {
      std::string type = "application/x-many-types-" + std::to_string(i) + "-";
      type.resize(230, 'm');
      P::offer(source, type.c_str());
      flushAll(display);
    }
  }
  typename P::Device* device = P::getDevice(manager, owner.globals.seat);
  P::listen(device, &deviceListener, &owner);
  if (owner.mode == "storm") {
    P::destroy(source);
    return storm<P>(display, owner, manager, device, owner.perSecond);
  }
  P::offer(source, kText);
  if (owner.mode.starts_with("hint-")) P::offer(source, kHint);
  P::setSelection(device, source);
  // The compositor may drop this client when the offers of its own selection overflow its queue
  // to us: the selection was taken all the same, and the recorder's part is what is tested.
  const bool connected = wl_display_roundtrip(display) >= 0;
  if (!announce() || !connected) return 1;
  for (;;) {
    if (!dispatchFor(display, 1000)) return 1;
    std::erase_if(owner.dripping, [](int fd) {
      if (writeAll(fd, "d", 1)) return false;
      close(fd);
      return true;
    });
  }
}

}  // namespace

int hostileWayland(const std::vector<std::string>& args) {
  static const std::vector<std::string> modes = {"drip", "wedge", "hint-silent", "hint-long",
                                                 "many-types", "oversized", "vanish", "storm"};
  if (std::find(modes.begin(), modes.end(), args[0]) == modes.end()) return 2;
  // A reader that gives up closes its end; the owner goes on.
  signal(SIGPIPE, SIG_IGN);
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  Owner owner;
  owner.mode = args[0];
  if (owner.mode == "storm") {
    owner.perSecond = args.size() > 1 ? std::atol(args[1].c_str()) : 0;
    signal(SIGTERM, [](int) { stormEnds = 1; });
    signal(SIGINT, [](int) { stormEnds = 1; });
  }
  listenToGlobals(display, owner.globals);
  if (wl_display_roundtrip(display) < 0 || !owner.globals.seat) return 1;
  if (owner.globals.extManager) return own<ExtDataControl>(display, owner, owner.globals.extManager);
  if (owner.globals.wlrManager) return own<WlrDataControl>(display, owner, owner.globals.wlrManager);
  return 1;
}
