// Reading a selection on Wayland: each form through a pipe, into address space set aside for
// the most it may hold, by its deadline, the display served all the while.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillo_cli/clipboard/data_control.h"
#include "quillo_recorder/capture.h"
#include "quillo_recorder/forms.h"
#include "quillo_recorder/settings.h"
#include "quillo_recorder/source_app.h"
#include "quillo_recorder/wayland_session.h"

namespace recorder_wayland {
namespace {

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

// One form of `offer`, the newest selection of `slot` when the read began, whole within its
// deadline. It ends early when more than `cap` bytes come, a newer selection takes the slot, a
// stop signal comes or the display is lost.
template <class P>
Got readPipe(Session& session, void* const* slot, typename P::Offer* offer, const std::string& type, size_t cap,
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

// Reads one offer for the capture policy: the names its source offered, and each form through a
// pipe, the display served all the while.
template <class P>
class WaylandReader final : public SelectionReader {
 public:
  WaylandReader(Session& session, void* const* slot, typename P::Offer* offer)
      : session_(session), slot_(slot), offer_(offer) {}

  Got offeredNames(std::vector<std::string>& names) override {
    for (const uint8_t place : offeredOf(offer_).types) names.emplace_back(namesRead()[place]);
    return Got::whole;
  }

  Got readForm(const std::string& type, size_t cap, FormRead& into) override {
    if (session_.stop || session_.lost) return Got::stopped;
    const auto received = std::make_shared<Received>();
    const Got got = readPipe<P>(session_, slot_, offer_, type, cap, *received);
    into.type = type;
    into.bytes = received->bytes();
    into.holder = received;
    return got;
  }

  // Data-control does not say which client owns the selection; the window that was active when
  // it was made stands for it, where the desktop says which that was.
  AppClues application() override {
    AppClues clues;
    clues.appId = offeredOf(offer_).appId;
    clues.app = sourceOfAppId(clues.appId);
    return clues;
  }

 private:
  Session& session_;
  void* const* slot_;
  typename P::Offer* offer_;
};

}  // namespace

template <class P>
void readOffer(Session& session, void* const* slot, typename P::Offer* offer, bool kept) {
  const SelectionRead read(session.recorder);
  const uint64_t token = offeredOf(offer).token;
  WaylandReader<P> reader(session, slot, offer);
  if (captureSelection(session.recorder, reader, slot == &session.primary ? "primary selection" : "clipboard", token,
                       kept) == Captured::handed &&
      slot == &session.clipboard) {
    session.recorded = token;
    noteX11Owner(session, token);
  }
}

template void readOffer<ExtDataControl>(Session&, void* const*, ExtDataControl::Offer*, bool);
template void readOffer<WlrDataControl>(Session&, void* const*, WlrDataControl::Offer*, bool);

}  // namespace recorder_wayland
