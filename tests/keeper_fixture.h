// The keeper's end-to-end fixture: the recorder on a display of the test's own, the clipboard read
// back as it is kept, the history locked by the test, and on X11 the owner of CLIPBOARD_MANAGER
// asked as an application that quits asks it.
#pragma once
#include <xcb/xcb.h>

#include "quillo_cli/clipboard/x11.h"
#include "tests/recorder_fixture.h"

// How long an ended owner's entry may take to come back on X11: a sanitizer build runs several
// times slower. A kept server that waited for the lock took 2 s.
constexpr int kBackSeconds = QUILLO_SANITIZED ? 5 : 1;
// How long the test waits for something that must not happen: nothing it could watch says that it
// never will.
constexpr auto kQuiet = std::chrono::milliseconds(QUILLO_SANITIZED ? 4000 : 1500);

inline const std::string kBack = "the owner of the clipboard went away: the newest entry is back on it";
inline const std::string kWaits = "the history is locked, the selection waits in memory";

// The history under an exclusive lock of the test's own connection, for as long as it lives.
class HistoryLock {
 public:
  explicit HistoryLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);  // a write of the recorder's may be ending
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HistoryLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// What the owner of CLIPBOARD_MANAGER answered when asked for `target`.
struct ManagerAnswer {
  bool answered = false;           // a SelectionNotify came within the time given
  bool refused = false;            // its property was None
  std::vector<std::string> atoms;  // the names of the atoms it sent, for TARGETS
};

// Converts CLIPBOARD_MANAGER to `target` from a window of its own, as an application that quits
// does with SAVE_TARGETS, and waits up to `seconds` for the answer.
inline ManagerAnswer askManager(const std::string& display, const std::string& target, int seconds) {
  ManagerAnswer answer;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return answer;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const std::vector<xcb_atom_t> atoms = internAtoms(connection, {"CLIPBOARD_MANAGER", target, "_QUILLO_TEST_ANSWER"});
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_convert_selection(connection, window, atoms[0], atoms[1], atoms[2], XCB_CURRENT_TIME);
  xcb_flush(connection);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!answer.answered && Clock::now() < deadline && !xcb_connection_has_error(connection)) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY && notify->requestor == window) {
      answer.answered = true;
      answer.refused = notify->property == XCB_ATOM_NONE;
    }
    free(event);
  }
  if (answer.answered && !answer.refused) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, atoms[2], XCB_ATOM_ATOM, 0, 1024), nullptr);
    const auto* values = reply ? static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)) : nullptr;
    for (int i = 0; reply && reply->format == 32 && i < xcb_get_property_value_length(reply) / 4; ++i) {
      auto* name = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, values[i]), nullptr);
      if (name) answer.atoms.emplace_back(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
      free(name);
    }
    free(reply);
  }
  xcb_disconnect(connection);
  return answer;
}

class KeeperTest : public RecorderTest {
 protected:
  // The text form every owner of these tests offers.
  std::string textType() const { return x11() ? "UTF8_STRING" : "text/plain;charset=utf-8"; }

  bool onClipboard(const std::string& text) { return paste(textType()).out == text; }

  bool clipboardEmpty() { return paste(textType()).out.empty(); }

  // Ends the one kept server while the recorder, which does not wait for it, still runs.
  void killKeptServer() {
    const std::vector<pid_t> servers = keptServers();
    ASSERT_EQ(servers.size(), 1u) << log();
    kill(servers[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
  }

  // Ends `owner`, one of the peers, at once, as a crash would.
  void killPeer(pid_t owner) {
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    std::erase(peers, owner);
  }

  // Waits for the clipboard to be empty, then expects it to stay so with nothing put back; on X11
  // no kept server is left either.
  void expectNothingBack(size_t restores) {
    EXPECT_TRUE(eventually([&] { return clipboardEmpty(); })) << paste(textType()).out;
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(clipboardEmpty()) << paste(textType()).out << "\n" << log();
    EXPECT_EQ(occurrences(log(), kBack), restores) << log();
    if (x11()) {
      EXPECT_TRUE(keptServers().empty()) << log();
    }
  }
};
