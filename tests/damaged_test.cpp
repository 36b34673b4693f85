// End-to-end: the tool on damaged and hostile databases never crashes, hangs or half-answers.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "quillo_cli/text.h"
#include "tests/fixture.h"

namespace {

const std::vector<std::vector<std::string>> kCommands = {
    {"latest"},          {"latest", "--json"},          {"history", "-n", "-1"}, {"history", "-n", "-1", "--json"},
    {"search", "e", "-n", "-1"}, {"search", "\xC3\xA9", "--json", "-n", "-1"}, {"copy", "3"}, {"add"},
};

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A run ends well: status 0 with output of the right form, or status 1 with one line on
// standard error and nothing on standard output.
void expectWellFormed(const Outcome& run, const std::vector<std::string>& args, const std::string& what) {
  const std::string context = what + ": " + args[0] + (args.size() > 1 ? " " + args[1] : "");
  if (run.status == 1) {
    EXPECT_EQ(run.out, "") << context;
    EXPECT_FALSE(run.err.empty()) << context;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << context << "\n" << run.err;
    return;
  }
  ASSERT_EQ(run.status, 0) << context << "\n" << run.err;
  EXPECT_EQ(run.err, "") << context;
  if (args[0] == "add" || args[0] == "copy") return;
  EXPECT_EQ(validUtf8Prefix(run.out), run.out.size()) << context;
  if (std::find(args.begin(), args.end(), "--json") != args.end()) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(run.out.data(), run.out.size());
    EXPECT_FALSE(document.HasParseError()) << context;
    EXPECT_TRUE(document.IsArray()) << context;
  } else if (args[0] != "latest") {
    // Rows: number, date, application, preview; the preview never holds a line break.
    size_t start = 0, row = 0;
    while (start < run.out.size()) {
      const size_t end = run.out.find('\n', start);
      ASSERT_NE(end, std::string::npos) << context;
      const std::string line = run.out.substr(start, end - start);
      EXPECT_TRUE(line.starts_with(std::to_string(++row) + "\t")) << context << "\n" << line;
      start = end + 1;
    }
  }
}

class DamagedHistoryTest : public HistoryTest {
 protected:
  // A history with every kind of entry: short, multi-line, non-ASCII, long enough to overflow
  // pages, with and without RTF and HTML.
  void createRealHistory() {
    createHistory();
    std::mt19937 random(7);
    const std::string samples[] = {"short note", "line one\nline two\r\nline three", "caf\xC3\xA9 \xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                   std::string(5000, 'e')};
    for (int i = 0; i < 300; ++i) {
      Row row;
      // One text long enough to run over several overflow pages.
      row.text = (i == 150 ? std::string(70000, 'x') : samples[random() % std::size(samples)]) + " " + std::to_string(i);
      row.date = 1700000000.0 + i * 61.5;
      row.appName = i % 3 ? "Safari" : "Caf\xC3\xA9";
      row.bundleID = "com.example.app" + std::to_string(i % 7);
      if (i % 4 == 0) row.rtf = std::string("{\\rtf1\\ansi x\0}", 15) + std::string(i * 10, 'r');
      if (i % 5 == 0) row.html = "<p>" + *row.text + "</p>";
      insert(row);
    }
  }

  // Runs every command on `bytes` as the history, with no clipboard within reach; add, which
  // may change the file, comes last.
  void runAll(const std::string& what, const std::string& bytes) {
    writeFile(dbPath, bytes);
    for (const auto& args : kCommands)
      expectWellFormed(run(args, "added text", {"DISPLAY", "WAYLAND_DISPLAY"}), args, what);
    ++tried;
  }

  int tried = 0;
};

}  // namespace

TEST_F(DamagedHistoryTest, DamagedFilesGiveAnAnswerOrOneLine) {
  createRealHistory();
  const std::string original = readFile(dbPath);
  const size_t pageSize = 4096, pages = original.size() / pageSize;
  ASSERT_GT(pages, 50u);
  std::mt19937 random(20261215);
  for (int i = 0; i < 60; ++i) {
    // A few bytes flipped in one page.
    std::string damaged = original;
    const size_t page = random() % pages;
    for (int flips = 1 + static_cast<int>(random() % 16); flips > 0; --flips)
      damaged[page * pageSize + random() % pageSize] ^= static_cast<char>(1 + random() % 255);
    runAll("flipped bytes in page " + std::to_string(page), damaged);
  }
  for (int i = 0; i < 20; ++i) {
    // A whole page of noise.
    std::string damaged = original;
    const size_t page = random() % pages;
    for (size_t b = 0; b < pageSize; ++b) damaged[page * pageSize + b] = static_cast<char>(random());
    runAll("noise in page " + std::to_string(page), damaged);
  }
  for (int i = 0; i < 20; ++i) {
    const size_t length = i < 10 ? random() % original.size() : (random() % pages) * pageSize;
    runAll("truncated to " + std::to_string(length), original.substr(0, length));
  }
  runAll("empty file", "");
  runAll("text file", "not a database at all\n");
  runAll("header only", original.substr(0, 100));
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  runAll("noise", noise);
  std::cout << "[ damaged ] " << tried << " damaged files, " << tried * kCommands.size() << " runs\n";
}

TEST_F(DamagedHistoryTest, HostileSchemasAndValues) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"no text column", "CREATE TABLE items(id, text_lc, date, appName, appName_lc, bundleID, rtf, html)"},
      {"no date column", "CREATE TABLE items(id, text, text_lc, appName, appName_lc, bundleID, rtf, html)"},
      {"no html column", "CREATE TABLE items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf)"},
      {"no _lc columns", "CREATE TABLE items(id, text, date, appName, bundleID, rtf, html)"},
      {"a view", "CREATE VIEW items AS SELECT 1 AS text, 2 AS date, 3 AS appName, 4 AS bundleID, 5 AS rtf, "
                 "6 AS html, 'x' AS text_lc, 'y' AS appName_lc"},
      {"every storage class",
       "CREATE TABLE items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf, html);"
       "INSERT INTO items VALUES(1, 42, '42', 'not a date', 3.5, '3.5', X'00FF', 12, 1e308),"
       "(2, 1.5e300, 'e', X'0102030405060708', NULL, NULL, -9223372036854775808, 'text rtf', X'C0AF'),"
       "(3, X'F4908080EDA080', 'e', -1e308, X'', '', 9223372036854775807, X'', ''),"
       "(4, 'e', 'e', 9e999, 'A', 'a', 'B', NULL, NULL), (5, 'e', 'e', -9e999, 'A', 'a', 'B', NULL, NULL)"},
      {"enormous values",
       "CREATE TABLE items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf, html);"
       "INSERT INTO items VALUES(1, printf('%.*c', 20000000, 'e'), 'e', 1, printf('%.*c', 1000000, 'A'), 'a',"
       " printf('%.*c', 1000000, 'B'), zeroblob(10000000), printf('%.*c', 5000000, '<'))"},
      {"text without lines", "CREATE TABLE items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf, html);"
                             "INSERT INTO items VALUES(1, printf('%.*c', 1000000, char(10)), 'e', 1, 'A', 'a', 'B', NULL, NULL)"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dbPath);
    exec(c.sql);
    runAll(c.what, readFile(dbPath));
  }
}
