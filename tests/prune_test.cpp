// A large history brought within --max-entries or --max-age a bounded step at a time, with copies made meanwhile
// all recorded, on Xvfb and headless sway.
#include <algorithm>

#include "tests/keeper_fixture.h"

namespace {

// Rows enough that removing them at once held the recorder up for about a second and a half.
constexpr int kLargeHistory = 100000;
// How long the steps may take to bring such a history within its limit: 200 steps, 50 ms apart.
constexpr int kStepsSeconds = QUILLO_SANITIZED ? 120 : 60;

class PruneTest : public KeeperTest {
 protected:
  std::string configHome() const { return root + "/config"; }
  std::vector<std::string> configured() const { return {"XDG_CONFIG_HOME=" + configHome()}; }

  // `count` rows dated in 1970 (old enough for any --max-age), each with 600 bytes of HTML.
  void insertOldRows(int count) {
    exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(count) +
         ") INSERT INTO items (id, text, text_lc, date, appName, appName_lc, bundleID, html)"
         " SELECT 'old' || x, 'old ' || x, 'old ' || x, 1000 + x, 'Notes', 'notes', 'notes', hex(randomblob(300))"
         " FROM n");
  }

  // Writes the settings file and has the recorder read it again.
  void reloadWith(const std::string& settings) {
    std::filesystem::create_directories(configHome() + "/quillo");
    std::ofstream(configHome() + "/quillo/recorder.conf") << settings;
    const size_t before = occurrences(log(), "read the settings again");
    kill(recorder, SIGHUP);
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "read the settings again") > before; })) << log();
  }

  std::string byDate() { return value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"); }
};

// The first copy after a limit that most of a large history is beyond, and the copies made while
// the rows beyond go: each is recorded while they still go, and the history comes within
// the limit with its newest rows. `args` are the command line's, `settings` a settings file read
// again on SIGHUP once the recorder runs; `kept` is the history at the end, oldest first, and
// `logged` the one line of the removal, if any.
struct Removal {
  std::vector<std::string> args;
  std::string settings;
  std::string kept;
  std::string logged;
};

class LargeRemovalTest : public PruneTest {
 protected:
  void expectNoCopyLost(const Removal& c) {
    createHistory();
    insertOldRows(kLargeHistory);
    startRecorder(c.args, "", configured());
    if (!c.settings.empty()) reloadWith(c.settings);
    // Each copy is recorded while the rows beyond the limit still go, in steps: a removal all at
    // once would hold the recorder up for seconds, and a copy made meanwhile would be replaced
    // before it was read (bench/prune_steps.py measures a step).
    for (const std::string& copy : kCopies) {
      copyText(copy);
      expectRecorded(copy);
    }
    const int kept = static_cast<int>(std::count(c.kept.begin(), c.kept.end(), ',')) + 1;
    EXPECT_GT(rows(), kept) << "the rows beyond the limit went all at once\n" << log();
    EXPECT_EQ(value("SELECT group_concat(text, ',') FROM (SELECT text FROM items WHERE date > 200000 ORDER BY date)"),
              joined(kCopies))
        << log();
    EXPECT_EQ(occurrences(log(), "left out a selection"), 0u) << log();
    // Counted, which reads the history far more briefly than listing it, so that the steps are not
    // held back by the test's own reads.
    EXPECT_TRUE(eventually([&] { return rows() == kept; }, kStepsSeconds)) << rows() << " rows\n" << log();
    EXPECT_EQ(byDate(), c.kept);
    if (!c.logged.empty()) expectLogged(c.logged);
    EXPECT_EQ(occurrences(log(), "removed "), c.logged.empty() ? 0u : 1u) << log();
  }

  static inline const std::vector<std::string> kCopies = {"starts the removal", "copied during it",
                                                          "copied later during it", "copied last"};
  static std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) all += (all.empty() ? "" : ",") + text;
    return all;
  }
  // The newest six of the old rows and the four copies: --max-entries 10.
  static std::string newestTen() {
    std::string kept;
    for (int x = kLargeHistory - 5; x <= kLargeHistory; ++x) kept += "old " + std::to_string(x) + ",";
    return kept + joined(kCopies);
  }
};

TEST_P(LargeRemovalTest, MaxEntriesOnTheCommandLine) {
  expectNoCopyLost({{"--max-entries", "10"}, "", newestTen(), ""});
}

TEST_P(LargeRemovalTest, MaxEntriesMadeSmallerOnSighup) {
  expectNoCopyLost({{}, "max-entries = 10\n", newestTen(), ""});
}

TEST_P(LargeRemovalTest, MaxAgeGivenOnSighup) {
  expectNoCopyLost({{}, "max-age = 1\n", joined(kCopies),
                    "quillo-recorder: removed " + std::to_string(kLargeHistory) + " entries older than 1 day\n"});
}

// A history locked by another writer holds the steps back, and they go on once it is free: the rows
// beyond --max-entries stay while it is locked, and nothing is said of them.
TEST_P(PruneTest, ALockedHistoryHoldsTheStepsBack) {
  createHistory();
  insertOldRows(20000);
  startRecorder({"--max-entries", "3"});
  copyText("newest");
  expectRecorded("newest");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);  // a step of the recorder's may be ending
  // Readers may still read: the rows left are counted while it is locked.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const int left = rows();
  EXPECT_GT(left, 3) << "the write removed every row beyond the limit at once";
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rows(), left);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_TRUE(eventually([&] { return rows() == 3; }, kStepsSeconds)) << log();
  EXPECT_EQ(byDate(), "old 19999,old 20000,newest");
  EXPECT_EQ(log().find("locked"), std::string::npos) << log();
}

// --max-age taken away on SIGHUP while its removal goes on in steps: the removal ends, and says what
// it removed before, as older than the age it had.
TEST_P(PruneTest, MaxAgeTakenAwayDuringItsRemovalSaysWhatWent) {
  createHistory();
  insertOldRows(kLargeHistory);
  startRecorder({}, "", configured());
  reloadWith("max-age = 1\n");
  ASSERT_TRUE(eventually([&] { return rows() < kLargeHistory; })) << log();
  reloadWith("");
  expectLogged(" entries older than 1 day\n");
  const std::string line = "quillo-recorder: removed ";
  const size_t at = log().find(line);
  ASSERT_NE(at, std::string::npos) << log();
  const int said = std::stoi(log().substr(at + line.size()));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(said + rows(), kLargeHistory) << log();
  EXPECT_GT(rows(), 0);
  EXPECT_EQ(occurrences(log(), "removed "), 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, PruneTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });
INSTANTIATE_TEST_SUITE_P(Displays, LargeRemovalTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

}  // namespace
