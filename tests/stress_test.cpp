// End-to-end: adds racing each other and readers, as when Quillo writes while the tool runs.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/fixture.h"

namespace {

constexpr int kWriters = 8;
constexpr int kAddsPerWriter = 250;

class ConcurrentTest : public HistoryTest, public testing::WithParamInterface<const char*> {};

}  // namespace

TEST_P(ConcurrentTest, EveryAddLandsAndEveryReadIsWhole) {
  createHistory();
  exec(std::string("PRAGMA journal_mode=") + GetParam());
  insert({.text = "seed", .date = 1, .appName = "Seed"});

  std::atomic<int> failedAdds = 0, badReads = 0, reads = 0;
  std::atomic<bool> writing = true;
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAddsPerWriter; ++i) {
        const Outcome add = run({"add"}, "writer " + std::to_string(w) + " entry " + std::to_string(i));
        if (add.status != 0 || !add.err.empty()) {
          ++failedAdds;
          ADD_FAILURE() << add.err;
        }
      }
    });
  }
  for (const char* query : {"history", "search"}) {
    readers.emplace_back([&, query] {
      while (writing) {
        const Outcome read = query == std::string("history") ? run({"history", "--json", "-n", "50"})
                                                            : run({"search", "ENTRY", "-n", "-1"});
        ++reads;
        bool whole = read.status == 0 && read.err.empty();
        if (whole && read.out.starts_with("[")) {
          rapidjson::Document document;
          whole = !document.Parse(read.out.data(), read.out.size()).HasParseError() && document.IsArray() &&
                  document.Size() >= 1 && document.Size() <= 50;
        }
        if (!whole) {
          ++badReads;
          ADD_FAILURE() << read.status << " " << read.err;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing = false;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(failedAdds, 0);
  EXPECT_EQ(badReads, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(queryText("SELECT count(*) FROM items"), std::to_string(kWriters * kAddsPerWriter + 1));
  EXPECT_EQ(queryText("SELECT count(DISTINCT text) FROM items"), std::to_string(kWriters * kAddsPerWriter + 1));
  EXPECT_EQ(queryText("PRAGMA journal_mode"), GetParam());  // the tool changes nothing about the file
}

INSTANTIATE_TEST_SUITE_P(Journal, ConcurrentTest, testing::Values("delete", "wal"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(HistoryTest, WalDatabasesReadWithAndWithoutTheirSideFiles) {
  createHistory();
  exec("PRAGMA journal_mode=WAL");
  insert({.text = "checkpointed", .date = 1});
  // Another connection keeps the log open, so the newest entry lives only in the -wal file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO items(id, text, date) VALUES('w', 'in the log', 2)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(std::filesystem::exists(dbPath + "-wal"));
  EXPECT_EQ(run({"latest"}).out, "in the log\n");
  sqlite3_close(db);  // checkpoints and removes the side files
  ASSERT_FALSE(std::filesystem::exists(dbPath + "-wal"));
  EXPECT_EQ(run({"latest"}).out, "in the log\n");
  EXPECT_EQ(run({"history", "-n", "-1"}).status, 0);
}

TEST_F(HistoryTest, AddGivesUpOnALockHeldPastTheBusyTimeout) {
  createHistory();
  insert({.text = "kept", .date = 1});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  const Outcome add = run({"add"}, "too late");
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "insert failed: database is locked\n");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(queryText("SELECT group_concat(text) FROM items"), "kept");
}
