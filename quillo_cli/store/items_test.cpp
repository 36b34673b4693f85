// The items table's functions report what went wrong to their caller: a locked history, a file
// that is no history, a row that is not there; none ends the process.
#include "quillo_cli/store/items.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class ItemsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "quillo-items-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    path = directory + "/history.db";
    std::ofstream(path).close();
    const OpenedHistory opened = openHistory(path, HistoryAccess::write, 0);
    ASSERT_TRUE(opened.result) << opened.result.problem;
    db = opened.db;
    bool created = false;
    ASSERT_TRUE(ensureItemsTable(db, created));
    EXPECT_TRUE(created);
  }

  void TearDown() override {
    closeHistory(db);
    std::filesystem::remove_all(directory);
  }

  // A second connection that holds the history's write lock (or every lock, `exclusive`).
  sqlite3* lockingConnection(bool exclusive) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
              SQLITE_OK);
    return other;
  }

  std::string directory, path;
  sqlite3* db = nullptr;
};

}  // namespace

TEST_F(ItemsStoreTest, ALockedHistoryIsReportedLocked) {
  NewEntry entry;
  entry.text = "kept";
  std::string id;
  ASSERT_TRUE(insertEntry(db, entry, {}, id));

  sqlite3* other = lockingConnection(true);
  const StoreResult begun = beginTransaction(db, true);
  EXPECT_EQ(begun.status, StoreStatus::locked);
  EXPECT_EQ(begun.problem, "database is locked");
  StoredForms forms;
  EXPECT_EQ(readEntry(path, id, 0, forms).status, StoreStatus::locked);
  sqlite3_close(other);

  // The lock gone, both go through.
  ASSERT_TRUE(readEntry(path, id, 0, forms));
  EXPECT_EQ(forms.text, "kept");
  ASSERT_TRUE(beginTransaction(db, true));
  rollBackTransaction(db);
}

TEST_F(ItemsStoreTest, AnInsertUnderAnotherWritersLockIsReportedLocked) {
  sqlite3* other = lockingConnection(false);
  NewEntry entry;
  entry.text = "waits";
  std::string id;
  EXPECT_EQ(insertEntry(db, entry, {}, id).status, StoreStatus::locked);
  sqlite3_close(other);
  EXPECT_TRUE(insertEntry(db, entry, {.formColumns = false, .lean = false}, id));
}

TEST_F(ItemsStoreTest, OnlyARegularFileIsOpened) {
  const std::string fifo = directory + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Refused before any open, which on a FIFO would wait for a writer for ever.
  for (const HistoryAccess access : {HistoryAccess::read, HistoryAccess::write}) {
    for (const std::string& other : {fifo, directory}) {
      const OpenedHistory opened = openHistory(other, access, 0);
      EXPECT_EQ(opened.db, nullptr);
      EXPECT_EQ(opened.result.status, StoreStatus::notRegular) << other;
      EXPECT_EQ(opened.result.problem, "not a regular file");
    }
    const OpenedHistory missing = openHistory(directory + "/none.db", access, 0);
    EXPECT_EQ(missing.db, nullptr);
    EXPECT_EQ(missing.result.status, StoreStatus::missing);
    EXPECT_EQ(missing.result.problem, "unable to open database file");
  }
  StoredForms forms;
  EXPECT_EQ(readEntry(fifo, "id", 0, forms).status, StoreStatus::notRegular);
}

TEST_F(ItemsStoreTest, AnEntryIsReadAndRemovedByItsId) {
  NewEntry entry;
  entry.text = "with forms";
  entry.html = "<b>with</b> forms";
  entry.rtf = "";  // an empty RTF reads as none
  std::string id;
  ASSERT_TRUE(insertEntry(db, entry, {}, id));
  StoredForms forms;
  ASSERT_TRUE(readEntry(path, id, 0, forms));
  EXPECT_EQ(forms.text, "with forms");
  EXPECT_EQ(forms.html, "<b>with</b> forms");
  EXPECT_FALSE(forms.rtf);

  ASSERT_TRUE(removeEntry(db, id));
  EXPECT_EQ(removeEntry(db, id).status, StoreStatus::noEntry);
  EXPECT_EQ(readEntry(path, id, 0, forms).status, StoreStatus::noEntry);
}

TEST_F(ItemsStoreTest, ForgettingARowRemovesItAloneAndARowGoneIsNothingToForget) {
  std::string kept, forgotten;
  NewEntry entry;
  entry.text = "kept";
  ASSERT_TRUE(insertEntry(db, entry, {}, kept));
  entry.text = "forgotten";
  ASSERT_TRUE(insertEntry(db, entry, {}, forgotten));
  Forget what;
  what.kind = Forget::Kind::row;
  what.id = forgotten;
  int64_t removed = -1;
  ASSERT_TRUE(forgetEntries(db, what, removed));
  EXPECT_EQ(removed, 1);
  StoredForms forms;
  EXPECT_EQ(readEntry(path, forgotten, 0, forms).status, StoreStatus::noEntry);
  EXPECT_TRUE(readEntry(path, kept, 0, forms));
  ASSERT_TRUE(forgetEntries(db, what, removed));
  EXPECT_EQ(removed, 0);
}

TEST_F(ItemsStoreTest, AHistoryWithoutTheTableFailsWithSQLitesMessage) {
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE items", nullptr, nullptr, nullptr), SQLITE_OK);
  NewEntry entry;
  entry.text = "nowhere";
  std::string id;
  const StoreResult inserted = insertEntry(db, entry, {}, id);
  EXPECT_EQ(inserted.status, StoreStatus::failed);
  EXPECT_EQ(inserted.problem, "no such table: items");
  EXPECT_FALSE(compareWithNewest(db, entry).same);
  int64_t removed = 0;
  EXPECT_EQ(pruneEntries(db, id, 1, -1, removed).status, StoreStatus::failed);
  StoredForms forms;
  EXPECT_EQ(readEntry(path, id, 0, forms).problem, "no such table: items");
}

// A removal bounded by `most` takes that many rows at a time: beyond --max-entries those just
// beyond the newest, for --max-age the oldest, never the row kept (here the one dated oldest, as a
// row written under a clock set back is); repeated, it brings the history within the limit.
TEST_F(ItemsStoreTest, BoundedRemovalsTakeAtMostTheirBoundEachAndKeepTheNewestRows) {
  std::string kept;
  NewEntry oldest;
  oldest.text = "kept";
  oldest.date = 1;
  ASSERT_TRUE(insertEntry(db, oldest, {}, kept));
  for (int i = 0; i < 20; ++i) {
    const std::string text = "row " + std::to_string(i);  // an entry's values stay where they are
    NewEntry entry;
    entry.text = text;
    entry.date = 100 + i;
    std::string id;
    ASSERT_TRUE(insertEntry(db, entry, {}, id));
  }
  const auto dates = [&] {
    std::string listed;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT group_concat(date, ',') FROM (SELECT CAST(date AS INT) AS date FROM items"
                           " ORDER BY date)", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) listed = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return listed;
  };
  int64_t removed = -1;
  // Five places: the kept row and the newest four; of the sixteen beyond, three at a time.
  ASSERT_TRUE(pruneEntries(db, kept, 5, 3, removed));
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(dates(), "1,100,101,102,103,104,105,106,107,108,109,110,111,112,116,117,118,119");
  for (int step = 0; step < 5; ++step) ASSERT_TRUE(pruneEntries(db, kept, 5, 3, removed));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(dates(), "1,116,117,118,119");
  ASSERT_TRUE(pruneEntries(db, kept, 5, 3, removed));
  EXPECT_EQ(removed, 0);
  // Without the kept row (forgotten since) the newest three stay.
  ASSERT_TRUE(pruneEntries(db, "no such row", 3, -1, removed));
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(dates(), "117,118,119");

  // For --max-age the oldest go first.
  ASSERT_TRUE(expireEntries(db, 119, "", 2, removed));
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(dates(), "119");
}

TEST_F(ItemsStoreTest, ExpireEntriesRemovesTheOlderRowsButTheOneKept) {
  std::string ids[4];
  const double dates[4] = {100, 200, 300, 400};
  for (int i = 0; i < 4; ++i) {
    const std::string text = "row " + std::to_string(i);  // an entry's values stay where they are
    NewEntry entry;
    entry.text = text;
    entry.date = dates[i];
    ASSERT_TRUE(insertEntry(db, entry, {}, ids[i]));
  }
  int64_t removed = -1;
  // The row dated 100 is kept however old; 200 goes; 300 is not older than the cutoff.
  ASSERT_TRUE(expireEntries(db, 300, ids[0], -1, removed));
  EXPECT_EQ(removed, 1);
  StoredForms forms;
  EXPECT_TRUE(readEntry(path, ids[0], 0, forms));
  EXPECT_EQ(readEntry(path, ids[1], 0, forms).status, StoreStatus::noEntry);
  EXPECT_TRUE(readEntry(path, ids[2], 0, forms));
  ASSERT_TRUE(expireEntries(db, 300, "", -1, removed));
  EXPECT_EQ(removed, 1);
  ASSERT_TRUE(expireEntries(db, 300, "", -1, removed));
  EXPECT_EQ(removed, 0);

  // Under another writer's lock it says so, and removes nothing.
  sqlite3* other = lockingConnection(false);
  EXPECT_EQ(expireEntries(db, 1000, "", -1, removed).status, StoreStatus::locked);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(readEntry(path, ids[3], 0, forms));
}
