// quillo-recorder keeping the clipboard alive on both display systems: a locked history neither
// holds up the watching nor keeps the newest entry off the clipboard, and a primary selection
// never takes the clipboard's place as the entry to keep.
#include <functional>

#include "tests/recorder_fixture.h"

namespace {

// How long an ended owner's entry may take to come back, and a copy to be read: a sanitizer build
// runs several times slower. A kept server that waited for the lock took 2 s.
constexpr int kBackSeconds = QUILLO_SANITIZED ? 5 : 1;

const std::string kBack = "the owner of the clipboard went away: the newest entry is back on it";
const std::string kWaits = "the history is locked, the selection waits in memory";
const std::string kLocked = "could not keep the clipboard after its owner went away: the history is locked";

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

class KeeperTest : public RecorderTest {
 protected:
  std::string textType() const { return x11() ? "UTF8_STRING" : "text/plain;charset=utf-8"; }

  bool onClipboard(const std::string& text) { return paste(textType()).out == text; }
};

TEST_P(KeeperTest, ALockedHistoryNeitherHoldsUpTheWatchingNorKeepsTheEntryOff) {
  startRecorder();
  const std::string text = "kept while the history is locked";
  copyText(text);
  expectRecorded(text);
  const std::string since = "copied right after the entry came back";
  {
    HistoryLock lock(dbPath);
    const auto killed = Clock::now();
    killOwner();
    EXPECT_TRUE(eventually([&] { return onClipboard(text); }, kBackSeconds)) << paste(textType()).out << "\n" << log();
    const auto back = Clock::now();
    expectLogged(kBack);
    // A copy made right after is read at once, and waits in memory for the lock; the kept entry
    // gives way to it.
    copyText(since);
    EXPECT_TRUE(eventually([&] { return occurrences(log(), kWaits) == 1; }, kBackSeconds)) << log();
    const auto read = Clock::now();
    EXPECT_TRUE(onClipboard(since)) << paste(textType()).out;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cerr << "under the lock: the entry back " << ms(back - killed) << " ms after its owner ended, the next copy read "
              << ms(read - back) << " ms after it was made (both within a paste's polling)\n";
  }
  expectRecorded(since);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(onClipboard(since)) << paste(textType()).out;
  EXPECT_TRUE(eventually([&] { return keptServers().empty(); })) << log();
}

// A copy whose owner ends while it still waits in memory for a locked history is the newest all
// the same: it comes back from memory, and is written once the lock is released.
TEST_P(KeeperTest, ACopyThatStillWaitsForALockedHistoryComesBack) {
  startRecorder();
  copyText("written before the lock");
  expectRecorded("written before the lock");
  const std::string text = "copied while the history is locked";
  {
    HistoryLock lock(dbPath);
    copyText(text);
    expectLogged(kWaits);
    killOwner();
    EXPECT_TRUE(eventually([&] { return onClipboard(text); }, kBackSeconds)) << paste(textType()).out << "\n" << log();
    expectLogged(kBack);
  }
  expectRecorded(text);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(onClipboard(text)) << paste(textType()).out;
}

// An entry that the recorder does not hold in memory is read from the history by the kept server,
// which does not wait for the lock: the log says why the entry is not back.
struct ReadFromTheHistory {
  std::string label;
  std::function<void()> copy;  // leaves the entry on the clipboard, recorded
};

TEST_P(KeeperTest, AnEntryReadFromALockedHistoryIsLoggedAsLocked) {
  startRecorder();
  const std::string large((1 << 20) + 4096, 'x');
  const std::string text = "the same text as the newest entry";
  const std::vector<ReadFromTheHistory> cases = {
      {"larger than the recorder holds",
       [&] {
         if (x11()) {
           copyText(large);  // test_owner, copy's server, would hand it over to the recorder at once
         } else {
           own("serve", {{textType(), large}});
         }
         EXPECT_TRUE(eventually([&] { return newest("length(text)") == std::to_string(large.size()); })) << log();
       }},
      // The row holds HTML that the copy lacks: the copy's forms are not the entry's.
      {"a copy without the entry's HTML",
       [&] {
         own("serve", {{textType(), text}, {"text/html", "<b>the entry's HTML</b>"}});
         expectRecorded(text);
         const size_t same = occurrences(log(), "left out a selection: the same as the newest entry");
         copyText(text);
         expectLogged("left out a selection: the same as the newest entry", same + 1);
       }},
  };
  for (const ReadFromTheHistory& c : cases) {
    SCOPED_TRACE(c.label);
    c.copy();
    const size_t locked = occurrences(log(), kLocked);
    HistoryLock lock(dbPath);
    killOwner();
    EXPECT_TRUE(eventually([&] { return occurrences(log(), kLocked) == locked + 1; }, kBackSeconds)) << log();
  }
  EXPECT_EQ(log().find("no longer in the history"), std::string::npos) << log();
}

TEST_P(KeeperTest, APrimarySelectionNeverTakesTheClipboardsPlace) {
  startRecorder({"--primary"});
  copyText("copied");
  expectRecorded("copied");
  copyText("selected", true);
  expectRecorded("selected");
  // The clipboard's owner ends; the primary selection's stays.
  std::swap(peers[peers.size() - 2], peers.back());
  killOwner();
  EXPECT_TRUE(eventually([&] { return onClipboard("copied"); }, kBackSeconds))
      << paste(textType()).out << "\n" << log();
  expectLogged(kBack);
}

INSTANTIATE_TEST_SUITE_P(Displays, KeeperTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

}  // namespace
