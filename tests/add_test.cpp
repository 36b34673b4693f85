// End-to-end: add stores standard input as a new entry.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/fixture.h"

TEST_F(HistoryTest, AddStoresTrimmedTextAndItsLowercaseForm) {
  createHistory();
  struct Case {
    std::string input, text, lower;
  };
  const Case cases[] = {
      {"  Word\n", "Word", "word"},
      {"Line One\n\nLine Two\r\n", "Line One\n\nLine Two", "line one\n\nline two"},
      {"\t\xC3\x84pfel\xC2\xA0", "\xC3\x84pfel", "\xC3\xA4pfel"},
      {"\xC4\xB0STANBUL \xCE\x9F\xCE\xA3", "\xC4\xB0STANBUL \xCE\x9F\xCE\xA3", "i\xCC\x87stanbul \xCE\xBF\xCF\x83"},
      {std::string("a\0B\n", 4), std::string("a\0B", 3), std::string("a\0b", 3)},
      {std::string("\n\0tail", 6), std::string("\0tail", 5), std::string("\0tail", 5)},
      {"\xEF\xBB\xBFwith a byte-order mark", "\xEF\xBB\xBFwith a byte-order mark", "\xEF\xBB\xBFwith a byte-order mark"},
  };
  const auto before = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    const Outcome add = run({"add", "-n", "3", "--json", "ignored"}, c.input);
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(add.out, "");
    EXPECT_EQ(add.err, "");
    const std::string newest = "FROM items ORDER BY date DESC LIMIT 1";
    EXPECT_EQ(queryText("SELECT CAST(text AS BLOB) " + newest), c.text);
    EXPECT_EQ(queryText("SELECT CAST(text_lc AS BLOB) " + newest), c.lower);
    EXPECT_EQ(queryText("SELECT appName || '|' || appName_lc || '|' || bundleID " + newest),
              "Terminal|terminal|cli.quillo.add");
    EXPECT_EQ(queryText("SELECT typeof(rtf) || typeof(html) || typeof(date) " + newest), "nullnullreal");
    EXPECT_TRUE(std::regex_match(queryText("SELECT id " + newest),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    // Rows sorted by date must come out in insertion order: the date has sub-second precision.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_EQ(queryText("SELECT count(*) FROM items WHERE date BETWEEN " + std::to_string(seconds - 1) + " AND " +
                      std::to_string(seconds + 60)),
            "7");
  EXPECT_EQ(queryText("SELECT count(DISTINCT id) FROM items"), "7");
  // What add stored, the other commands show and find.
  const std::string found = run({"search", "TERMINAL", "-n", "-1"}).out;
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 7);
  EXPECT_EQ(run({"latest"}).out, "\xEF\xBB\xBFwith a byte-order mark\n");
}

TEST_F(HistoryTest, AddRejectsEmptyAndMalformedInputBeforeOpeningTheDatabase) {
  // No database exists: input errors come first.
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"", "nothing on stdin"},
      {" \t\r\n\xC2\xA0\xE2\x80\xA8", "nothing on stdin"},
      {"\xFF", "stdin is not UTF-8"},
      {"ok then \xC0\xAF", "stdin is not UTF-8"},
      {"surrogate \xED\xA0\x80", "stdin is not UTF-8"},
  };
  for (const Case& c : cases) expectFailure(run({"add"}, c.input), c.message);
  EXPECT_FALSE(std::filesystem::exists(dataHome));
}

TEST_F(HistoryTest, AddWithoutATableOrWritableFileChangesNothing) {
  exec("CREATE TABLE other(x)");
  expectFailure(run({"add"}, "text"), "insert failed: no such table: items");
  std::filesystem::remove(dbPath);

  createHistory();
  insert({.text = "kept", .date = 1});
  const Outcome add = runReadOnly({"add"}, "text");
  expectFailure(add, "insert failed: attempt to write a readonly database");
  EXPECT_EQ(queryText("SELECT group_concat(text) FROM items"), "kept");
}

TEST_F(HistoryTest, AddWaitsOutABriefLock) {
  createHistory();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Outcome add;
  std::thread writer([&] { add = run({"add"}, "after the lock"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  writer.join();
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(queryText("SELECT text FROM items"), "after the lock");
  // Readers wait the same way.
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; DELETE FROM items", nullptr, nullptr, nullptr), SQLITE_OK);
  Outcome latest;
  std::thread reader([&] { latest = run({"latest"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  reader.join();
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(latest.out, "after the lock\n");
}
