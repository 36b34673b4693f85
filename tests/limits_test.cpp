// End-to-end: values too large for SQLite or for the memory at hand fail with one line and change
// nothing, and large histories read whole.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>

#include "tests/fixture.h"

namespace {

class LimitsTest : public HistoryTest {
 protected:
  // Writes `count` copies of `piece` to a file below the test's directory and returns its path.
  std::string inputFile(std::string_view piece, size_t count) {
    const std::string path = root + "/input";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (size_t i = 0; i < (1 << 20) / piece.size(); ++i) block += piece;
    const size_t perBlock = block.size() / piece.size();
    for (size_t done = 0; done < count; done += perBlock) {
      const size_t pieces = std::min(perBlock, count - done);
      file.write(block.data(), static_cast<std::streamsize>(pieces * piece.size()));
    }
    return path;
  }

  // Runs quillo-cli with `input` (a file) on standard input and, when `kilobytes` is not 0, no more
  // address space than that.
  Outcome runLimited(const std::vector<std::string>& args, const std::string& input, long kilobytes = 0) {
    std::vector<std::string> command = {"-c", "[ \"$1\" = 0 ] || ulimit -v \"$1\"; shift; exec \"$@\" < \"$INPUT\"",
                                        "sh", std::to_string(kilobytes), QUILLO_CLI_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return runProgram("/bin/sh", command, {}, environment({"INPUT=" + input}));
  }
};

}  // namespace

TEST_F(LimitsTest, AValueSQLiteRefusesFailsTheInsertAndChangesNothing) {
  createHistory();
  insert({.text = "kept", .date = 1});
  // SQLite takes no value over 1,000,000,000 bytes.
  expectFailure(runLimited({"add"}, inputFile("a", 1'000'000'100)), "insert failed: string or blob too big");
  EXPECT_EQ(queryText("SELECT group_concat(text) FROM items"), "kept");
}

TEST_F(LimitsTest, RunningOutOfMemoryIsOneLineAndChangesNothing) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits allow";
  createHistory();
  insert({.text = "kept", .date = 1});
  const std::string input = inputFile("a", 200'000'000);
  struct Case {
    std::vector<std::string> args;
    long kilobytes;
  };
  const Case adds[] = {{{"add"}, 400'000}, {{"add"}, 600'000}, {{"add"}, 900'000}};
  for (const Case& c : adds) {
    expectFailure(runLimited(c.args, input, c.kilobytes), "out of memory");
    EXPECT_EQ(queryText("SELECT group_concat(text) FROM items"), "kept") << c.kilobytes;
  }
  // Reads of an entry larger than the memory at hand.
  ASSERT_EQ(runLimited({"add"}, input).status, 0);
  const Case reads[] = {{{"latest"}, 300'000}, {{"history", "--json"}, 300'000}, {{"search", "a", "--json"}, 300'000}};
  for (const Case& c : reads) expectFailure(runLimited(c.args, "/dev/null", c.kilobytes), "out of memory");
}

TEST_F(LimitsTest, HistoriesOfManyLargeEntriesReadWhole) {
  // Seventy entries of more than a megabyte each, among small ones: each large value is held in
  // a block of its own, and the small ones after them still fit in shared blocks.
  createHistory();
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 140) "
       "INSERT INTO items(id, text, text_lc, date, appName, appName_lc, bundleID) "
       "SELECT 'row-' || i, CASE WHEN i % 2 = 0 THEN printf('%.*c', 1100000, 'x') ELSE 'small ' || i END, "
       "'', i, 'App', 'app', 'id' FROM n");
  const Outcome history = run({"history", "-n", "-1", "--json"});
  ASSERT_EQ(history.status, 0) << history.err;
  rapidjson::Document document;
  document.Parse(history.out.data(), history.out.size());
  ASSERT_TRUE(document.IsArray());
  ASSERT_EQ(document.Size(), 140u);
  for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
    const int row = 140 - static_cast<int>(i);
    const size_t length = document[i]["text"].GetStringLength();
    EXPECT_EQ(length, row % 2 == 0 ? 1100000u : ("small " + std::to_string(row)).size()) << row;
  }
  const Outcome list = run({"history", "-n", "-1"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 140);
}
