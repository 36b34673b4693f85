// End-to-end: the command line, latest, history and search against real history databases.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/fixture.h"

namespace {

const std::string kUsage =
    "quillo-cli \u2014 Quillo's selection history from the terminal\n"
    "\n"
    "USAGE\n"
    "  quillo-cli latest              print the most recent selection\n"
    "  quillo-cli history [-n 20] [--json]\n"
    "                                 list recent selections, newest first\n"
    "  quillo-cli search <query> [-n 20] [--json]\n"
    "                                 case-insensitive search in text and app name\n"
    "  quillo-cli copy [N]            put the Nth newest entry on the clipboard\n"
    "                                 (1 = newest, default), with RTF/HTML intact\n"
    "  quillo-cli add                 read stdin into Quillo's history\n"
    "\n"
    "EXAMPLES\n"
    "  quillo-cli latest | pbcopy\n"
    "  quillo-cli search \"TODO\" --json | jq -r '.[0].text'\n"
    "  git log --oneline -1 | quillo-cli add";

// 2024-05-01 09:30:00 UTC and the minutes after it.
constexpr double kMay1 = 1714555800;

// The parsed JSON document, failing the test when it is not valid JSON.
rapidjson::Document parseJson(const std::string& text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

std::string member(const rapidjson::Value& object, const char* key) {
  const auto found = object.FindMember(key);
  if (found == object.MemberEnd()) return "<absent>";
  return std::string(found->value.GetString(), found->value.GetStringLength());
}

// "key,key,..." of an object, in document order.
std::string keys(const rapidjson::Value& object) {
  std::string names;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
    names += std::string(names.empty() ? "" : ",") + it->name.GetString();
  return names;
}

}  // namespace

TEST(CommandLine, UsageForHelpWithoutTouchingTheDatabase) {
  // No database exists at all here.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--json"}, {"-n", "5"}, {"help"}, {"-h"}, {"--help"}, {"--help", "extra"}, {"-n", "5", "--json", "help"}};
  for (const auto& args : cases) {
    const Outcome run = runProgram(cliBinary(), args, {}, {"HOME=/nonexistent", "XDG_DATA_HOME=/nonexistent"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUsage + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLine, UnknownCommandsAndFaultyLimits) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string unknown = "'\n\n" + kUsage;
  const Case cases[] = {
      {{"History"}, "unknown command 'History" + unknown},
      {{""}, "unknown command '" + unknown},
      {{"--json", "--json"}, "unknown command '--json" + unknown},
      {{"-n", "5", "frobnicate"}, "unknown command 'frobnicate" + unknown},
      {{"history", "-n"}, "-n needs a number"},
      {{"history", "-n", "--json"}, "-n needs a number"},
      {{"help", "-n", "x"}, "-n needs a number"},
      {{"frobnicate", "-n", ""}, "-n needs a number"},
      {{"history", "-n", "9223372036854775808"}, "-n needs a number"},
      {{"search"}, "search needs a query"},
      {{"search", "-n", "5", "--json"}, "search needs a query"},
  };
  for (const Case& c : cases) {
    const Outcome run = runProgram(cliBinary(), c.args, {}, {"HOME=/nonexistent", "XDG_DATA_HOME=/nonexistent"});
    expectFailure(run, c.message);
  }
}

TEST_F(HistoryTest, MissingDatabaseIsReportedAndNeverCreated) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"latest"}, {"history"}, {"search", "x"}, {"copy"}, {"add"}}) {
    expectFailure(run(args, "text"), "no history database at " + dbPath + " \u2014 has Quillo run yet?");
    EXPECT_FALSE(std::filesystem::exists(dataHome));
  }
}

TEST_F(HistoryTest, PathsAreShownPlain) {
  setDataHome(root + "/with space/%20");
  expectFailure(run({"latest"}), "no history database at " + dbPath + " \u2014 has Quillo run yet?");
  if (testingGnustep()) return;  // the rest is the XDG rule
  // Without XDG_DATA_HOME (or with a relative one) the file is below ~/.local/share.
  const std::string fallback = root + "/.local/share/Quillo/history.sqlite";
  expectFailure(run({"latest"}, {}, {"XDG_DATA_HOME"}), "no history database at " + fallback + " \u2014 has Quillo run yet?");
  expectFailure(run({"latest"}, {}, {"XDG_DATA_HOME=relative"}),
                "no history database at " + fallback + " \u2014 has Quillo run yet?");
}

TEST_F(HistoryTest, UnopenableAndUnreadableFilesFail) {
  std::filesystem::create_directories(dbPath);  // a directory where the file should be
  expectFailure(run({"history"}), "could not open " + dbPath);
  expectFailure(run({"add"}, "text"), "could not open " + dbPath);
  std::filesystem::remove(dbPath);
  std::ofstream(dbPath) << "this is not a database, just some text that is long enough to look like a header";
  expectFailure(run({"history"}), "query failed: file is not a database");
  std::filesystem::remove(dbPath);
  exec("CREATE TABLE other(x)");
  expectFailure(run({"latest"}), "query failed: no such table: items");
  expectFailure(run({"search", "x"}), "query failed: no such table: items");
}

TEST_F(HistoryTest, LatestPrintsTheNewestTextWhole) {
  createHistory();
  expectFailure(run({"latest"}), "history is empty");
  expectFailure(run({"latest", "--json"}), "history is empty");
  insert({.text = "older", .date = kMay1});
  insert({.text = "newest\n", .date = kMay1 + 60, .appName = "Safari", .bundleID = "com.apple.Safari"});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"latest"}, {"latest", "-n", "5"}}) {
    const Outcome latest = run(args);
    EXPECT_EQ(latest.status, 0);
    EXPECT_EQ(latest.out, "newest\n\n");
    EXPECT_EQ(latest.err, "");
  }
  const Outcome json = run({"latest", "--json"});
  EXPECT_EQ(json.status, 0);
  const rapidjson::Document document = parseJson(json.out);
  ASSERT_TRUE(document.IsArray());
  ASSERT_EQ(document.Size(), 1u);
  EXPECT_EQ(member(document[0], "text"), "newest\n");
}

TEST_F(HistoryTest, HistoryListsNewestFirst) {
  createHistory();
  EXPECT_EQ(run({"history"}).out, "");
  EXPECT_EQ(run({"history", "--json"}).out, "[]\n");
  insert({.text = "first", .date = kMay1, .appName = "Notes"});
  insert({.text = "second\nline", .date = kMay1 + 61, .appName = "Mail"});
  insert({.text = "third", .date = kMay1 + 122, .appName = "Safari"});
  const std::string all = "1\t05-01 09:32\tSafari\tthird\n"
                          "2\t05-01 09:31\tMail\tsecond \u23CE line\n"
                          "3\t05-01 09:30\tNotes\tfirst\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"history"}, all},
      {{"history", "-n", "2"}, all.substr(0, all.find("3\t"))},
      {{"-n", "1", "history"}, "1\t05-01 09:32\tSafari\tthird\n"},
      {{"history", "-n", "0"}, ""},
      {{"history", "-n", "-3"}, all},
      {{"history", "-n", "5", "-n", "1"}, all},
      {{"history", "-n5"}, all},
      // Limits beyond 32 bits keep their meaning instead of wrapping around.
      {{"history", "-n", "4294967297"}, all},
      {{"history", "-n", "3000000000"}, all},
      {{"history", "-n", "-3000000000"}, all},
      {{"history", "-n", "9223372036854775807"}, all},
  };
  for (const Case& c : cases) {
    const Outcome history = run(c.args);
    EXPECT_EQ(history.status, 0);
    EXPECT_EQ(history.out, c.out) << c.args.back();
    EXPECT_EQ(history.err, "");
  }
  // Rows are in the local time zone.
  EXPECT_EQ(run({"history", "-n", "1"}, {}, {"TZ=Asia/Tokyo"}).out, "1\t05-01 18:32\tSafari\tthird\n");
}

TEST_F(HistoryTest, JsonHasSortedStringMembers) {
  createHistory();
  insert({.text = "plain", .date = kMay1, .appName = "Terminal", .bundleID = "cli.quillo.add"});
  insert({.text = "with \"quotes\", a\\backslash, a/slash\nand\ttabs", .date = kMay1 + 1.75, .appName = "Safari",
          .bundleID = "com.apple.Safari", .rtf = std::string("{\\rtf1\0}", 8), .html = "<b>bold</b>"});
  insert({.text = "empty html", .date = kMay1 + 2, .html = ""});
  const Outcome json = run({"history", "--json"}, {}, {"TZ=Asia/Tokyo"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.find("\\/"), std::string::npos);
  EXPECT_EQ(json.out.back(), '\n');
  const rapidjson::Document document = parseJson(json.out);
  ASSERT_TRUE(document.IsArray());
  ASSERT_EQ(document.Size(), 3u);
  EXPECT_EQ(keys(document[0]), "app,bundleID,date,html,text");
  EXPECT_EQ(member(document[0], "html"), "");
  EXPECT_EQ(member(document[0], "app"), "");
  EXPECT_EQ(keys(document[1]), "app,bundleID,date,html,text");
  EXPECT_EQ(member(document[1], "text"), "with \"quotes\", a\\backslash, a/slash\nand\ttabs");
  EXPECT_EQ(member(document[1], "html"), "<b>bold</b>");
  EXPECT_EQ(member(document[1], "date"), "2024-05-01T09:30:01Z");
  EXPECT_EQ(keys(document[2]), "app,bundleID,date,text");
  EXPECT_EQ(member(document[2], "bundleID"), "cli.quillo.add");
}

TEST_F(HistoryTest, SearchIgnoresCaseAndEscapesWildcards) {
  createHistory();
  const char* texts[] = {"Fix the TODO list", "todo: buy milk", "50% off", "500 apples", "a_b here", "axb there",
                         "c:\\tmp\\file", "c:tmp", "trailing ", "I\xCC\x87stanbul"};
  double date = kMay1;
  for (const char* text : texts) insert({.text = text, .date = date += 60, .appName = "Editor"});
  insert({.text = "no match in text", .date = date += 60, .appName = "Todo App"});
  insert({.text = "i\xCC\x87 and \xC4\xB0", .date = date += 60, .appName = "Editor"}, false);  // NULL _lc columns

  struct Case {
    std::string query;
    std::vector<std::string> found;  // newest first
  };
  const Case cases[] = {
      {"TODO", {"no match in text", "todo: buy milk", "Fix the TODO list"}},
      {"50%", {"50% off"}},
      {"a_b", {"a_b here"}},
      {"c:\\tmp", {"c:\\tmp\\file"}},
      {"trailing ", {"trailing "}},
      {"\xC4\xB0stanbul", {"I\xCC\x87stanbul"}},  // İ lowercases to i + U+0307
      {"nothing like this", {}},
  };
  for (const Case& c : cases) {
    const Outcome search = run({"search", c.query, "--json", "ignored"});
    EXPECT_EQ(search.status, 0);
    const rapidjson::Document document = parseJson(search.out);
    std::vector<std::string> found;
    for (const auto& entry : document.GetArray()) found.push_back(member(entry, "text"));
    EXPECT_EQ(found, c.found) << c.query;
  }
  const Outcome list = run({"search", "todo", "-n", "1"});
  EXPECT_EQ(list.out, "1\t05-01 09:41\tTodo App\tno match in text\n");
  EXPECT_EQ(run({"search", "zzz"}).out, "");
  EXPECT_EQ(run({"search", "zzz", "--json"}).out, "[]\n");
  // The empty query finds every row with a lowercased column; -n bounds it.
  EXPECT_EQ(parseJson(run({"search", "", "--json", "-n", "-1"}).out).Size(), 11u);
  EXPECT_EQ(parseJson(run({"search", "", "--json", "-n", "4294967297"}).out).Size(), 11u);
  EXPECT_EQ(parseJson(run({"search", "", "--json", "-n", "0"}).out).Size(), 0u);
  // "search -n 5 -n 7" searches for the leftover "-n".
  EXPECT_EQ(run({"search", "-n", "5", "-n", "7"}).out, "");
}

TEST_F(HistoryTest, NullsAndOddValuesStillRender) {
  createHistory();
  insert({.date = {}});  // every column NULL but id
  exec("INSERT INTO items(id, text, text_lc, date, appName) VALUES"
       "('inf', 'far future', 'far future', 9e999, 'A'), ('-inf', 'far past', 'far past', -9e999, 'B'),"
       "('big', 'big', 'big', 1e300, 'C'), ('small', 'small', 'small', -1e300, 'D'),"
       "('int', 12345, '12345', 1714555800, 'E'), ('nul', 'a' || char(0) || 'b', 'a', 1714555801, 'F')");
  const Outcome list = run({"history", "-n", "-1"});
  EXPECT_EQ(list.status, 0);
  // Foundation's Gregorian calendar is Julian before 1582, where 1 January of the year 1
  // (proleptic Gregorian) is the 3rd.
  const std::string firstDay = testingGnustep() ? "01-03 00:00" : "01-01 00:00";
  EXPECT_EQ(list.out, "1\t12-31 23:59\tA\tfar future\n"
                      "2\t12-31 23:59\tC\tbig\n"
                      "3\t05-01 09:30\tF\ta" + std::string(1, '\0') + "b\n"
                      "4\t05-01 09:30\tE\t12345\n"
                      "5\t" + firstDay + "\tD\tsmall\n"
                      "6\t" + firstDay + "\tB\tfar past\n"
                      "7\t01-01 00:00\t\t\n");
  const Outcome json = run({"history", "-n", "-1", "--json"});
  const rapidjson::Document document = parseJson(json.out);
  ASSERT_EQ(document.Size(), 7u);
  EXPECT_EQ(member(document[0], "date"), "9999-12-31T23:59:59Z");
  EXPECT_EQ(member(document[2], "text"), std::string("a\0b", 3));
  EXPECT_EQ(member(document[4], "date"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(member(document[5], "date"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(member(document[6], "date"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(keys(document[6]), "app,bundleID,date,text");
  // latest prints a text with a NUL whole.
  exec("DELETE FROM items WHERE date > 1714555801");
  EXPECT_EQ(run({"latest"}).out, std::string("a\0b\n", 4));
}

TEST_F(HistoryTest, InvalidUtf8IsReplaced) {
  createHistory();
  exec("INSERT INTO items(id, text, date, appName) VALUES('bad', CAST(X'61FF62E282' AS TEXT), 1, X'C0AF')");
  EXPECT_EQ(run({"latest"}).out, "a\uFFFDb\uFFFD\n");
  EXPECT_EQ(run({"history"}).out, "1\t01-01 00:00\t\uFFFD\uFFFD\ta\uFFFDb\uFFFD\n");
}

TEST_F(HistoryTest, ACorruptPageIsAnErrorNotAShortList) {
  createHistory();
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
       "INSERT INTO items(id, text, text_lc, date, appName, appName_lc) "
       "SELECT 'id' || i, printf('%.2000c', 'x'), 'x', i, 'App', 'app' FROM n");
  // Overwrite a page in the middle of the table with garbage.
  const auto size = std::filesystem::file_size(dbPath);
  ASSERT_GT(size, 100u * 4096);
  std::fstream file(dbPath, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
  const std::string garbage(4096, '\x5A');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  file.close();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"history", "-n", "-1"}, {"search", "x", "-n", "-1", "--json"}}) {
    const Outcome broken = run(args);
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_TRUE(broken.err.starts_with("query failed: ")) << broken.err;
    EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1);
  }
}

TEST_F(HistoryTest, CopyChecksItsIndexBeforeTheClipboard) {
  createHistory();
  for (const char* index : {"0", "-1", "two", "", "9223372036854775808"})
    expectFailure(run({"copy", index}), "copy takes a 1-based index");
  expectFailure(run({"copy"}), "only 0 entries in history");
  insert({.text = "one", .date = 1});
  insert({.text = "two", .date = 2});
  insert({.text = "three", .date = 3});
  expectFailure(run({"copy", "4"}), "only 3 entries in history");
  expectFailure(run({"copy", "4294967297"}), "only 3 entries in history");
  expectFailure(run({"copy", "--json", "-n", "5", "5"}), "only 3 entries in history");
}

TEST_F(HistoryTest, AnythingButARegularFileAtThePathFailsAtOnce) {
  namespace fs = std::filesystem;
  // A history reached through a link still counts.
  createHistory();
  insert({.text = "through a link", .date = 1});
  const std::string target = root + "/elsewhere.sqlite";
  fs::rename(dbPath, target);
  fs::create_symlink(target, dbPath);
  EXPECT_EQ(run({"latest"}).out, "through a link\n");
  fs::remove(dbPath);

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(dbPath.c_str(), 0600), 0); }},
      {"link to a fifo", [&] { ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0); fs::create_symlink(root + "/fifo", dbPath); }},
      {"character device", [&] { fs::create_symlink("/dev/null", dbPath); }},
      {"directory", [&] { fs::create_directory(dbPath); }},
  };
  for (const Case& c : cases) {
    c.make();
    // A hang would show as timeout's status 124.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"latest"}, {"history"}, {"add"}}) {
      std::vector<std::string> command = {"20", cliBinary()};
      command.insert(command.end(), args.begin(), args.end());
      expectFailure(runProgram("/usr/bin/timeout", command, "text", environment()), "could not open " + dbPath);
    }
    fs::remove(dbPath);
    fs::remove(root + "/fifo");
  }
}

TEST_F(HistoryTest, RowsOnATerminalShowControlCharactersVisibly) {
  createHistory();
  insert({.text = "\x1B]0;owned\x07title \x1B[2J\xC2\x9B" "31m", .date = kMay1, .appName = "Evil\n\x1B[31mApp"});
  insert({.text = std::string("nul\0bell\x07" "bs\x08" "del\x7F", 16), .date = kMay1 + 60, .appName = "Plain"});
  const std::string rows =
      "1\t05-01 09:31\tPlain\tnul\u2400bell\u2407bs\u2408del\u2421\n"
      "2\t05-01 09:30\tEvil\u240A\u241B[31mApp\t\u241B]0;owned\u2407title \u241B[2J<U+009B>31m\n";
  const std::vector<std::string> variables = environment();
  EXPECT_EQ(runOnTerminal(cliBinary(), {"history"}, variables).out, rows);
  EXPECT_EQ(runOnTerminal(cliBinary(), {"search", "title"}, variables).out,
            "1" + rows.substr(rows.find('\n') + 2));
  // In a pipe, and in JSON and latest anywhere, the bytes stay as stored.
  EXPECT_EQ(run({"history"}).out, "1\t05-01 09:31\tPlain\t" + std::string("nul\0bell\x07" "bs\x08" "del\x7F", 16) +
                                      "\n2\t05-01 09:30\tEvil\n\x1B[31mApp\t\x1B]0;owned\x07title \x1B[2J\xC2\x9B" "31m\n");
  EXPECT_EQ(runOnTerminal(cliBinary(), {"latest"}, variables).out, std::string("nul\0bell\x07" "bs\x08" "del\x7F\n", 17));
  EXPECT_NE(runOnTerminal(cliBinary(), {"latest", "--json"}, variables).out.find("\\u0000bell\\u0007bs\\b"),
            std::string::npos);
}

TEST_F(HistoryTest, EmptyValuesRenderInEveryForm) {
  createHistory();
  insert({.text = "", .date = kMay1, .appName = "", .bundleID = "", .html = ""});
  EXPECT_EQ(run({"latest"}).out, "\n");
  EXPECT_EQ(run({"history"}).out, "1\t05-01 09:30\t\t\n");
  EXPECT_EQ(runOnTerminal(cliBinary(), {"history"}, environment()).out, "1\t05-01 09:30\t\t\n");
  const rapidjson::Document document = parseJson(run({"history", "--json"}).out);
  ASSERT_EQ(document.Size(), 1u);
  EXPECT_EQ(keys(document[0]), "app,bundleID,date,html,text");
  for (const char* key : {"app", "bundleID", "html", "text"}) EXPECT_EQ(member(document[0], key), "") << key;
}
