// The macOS files run through GNUstep (QUILLO_TEST_BUILD=gnustep): copy against a pasteboard
// server the test starts, read back by a second GNUstep program and through X11 by xclip; the
// history below the directory NSFileManager names; list dates through NSDateFormatter.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/display.h"
#include "tests/fixture.h"

namespace {

// 2024-05-01 09:30:00 UTC.
constexpr double kMay1 = 1714555800;

const std::string kTextType = "NSStringPboardType", kRtfType = "NSRTFPboardType", kHtmlType = "NSHTMLPboardType";

class GnustepTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    if (!testingGnustep()) GTEST_SKIP() << "runs with QUILLO_TEST_BUILD=gnustep";
  }

  // The environment of a program that can reach no pasteboard server, as outside the graphical
  // login: none runs, and none can be started, for GNUstep looks for gpbs on the PATH and in the
  // tool directories of its configuration, all empty here.
  std::vector<std::string> withoutPasteboardServer() {
    const std::string empty = root + "/no-tools";
    std::filesystem::create_directories(empty);
    std::ofstream config(root + "/GNUstep.conf", std::ios::app);
    for (const char* tools : {"GNUSTEP_SYSTEM_TOOLS", "GNUSTEP_LOCAL_TOOLS", "GNUSTEP_NETWORK_TOOLS", "GNUSTEP_USER_DIR_TOOLS"})
      config << tools << "=\"" << empty << "\"\n";
    return {"PATH=" + empty};
  }
};

class GnustepPasteboardTest : public GnustepTest {
 protected:
  void SetUp() override {
    GnustepTest::SetUp();
    if (IsSkipped()) return;
    for (const char* peer : {"Xvfb", "xclip", "gpbs"}) {
      if (findProgram(peer).empty()) GTEST_SKIP() << peer << " is not installed (scripts/deps.sh test installs it)";
    }
    display = startXvfb();
    ASSERT_EQ(display.problem, "");
    startPasteboardServer();
    ASSERT_GT(server, 0) << "gpbs did not start:\n" << serverLog();
    createHistory();
  }

  void TearDown() override {
    stopProcess(server);
    stopDisplay(display);
    HistoryTest::TearDown();
  }

  // Starts gpbs in the foreground, for this test's temporary directory and display, and waits
  // for its startup line. One that a writer starts by itself leaves with that writer, and the
  // pasteboard with it.
  void startPasteboardServer() {
    const int log = open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> variables = environment(display.environment);
    server = startProgram("/bin/sh", {"-c", "exec \"$0\" --no-fork --verbose -GSLogSyslog NO 2>&1", findProgram("gpbs")},
                          variables, log);
    close(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (serverLog().find("GNU pasteboard server startup.") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || waitForExit(server, 0)) {
        stopProcess(server);
        server = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string logPath() const { return root + "/gpbs.log"; }

  std::string serverLog() const {
    std::ifstream file(logPath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // One form as another GNUstep application reads it; nullopt when the pasteboard lacks it.
  std::optional<std::string> read(const std::string& form) {
    const Outcome reader = runProgram(QUILLO_PASTEBOARD_READER, {form}, {}, environment());
    if (reader.status == 3) return std::nullopt;
    EXPECT_EQ(reader.status, 0) << form << ": " << reader.err;
    return reader.out;
  }

  std::vector<std::string> types() {
    std::vector<std::string> names;
    std::istringstream listed(read("types").value_or(""));
    for (std::string line; std::getline(listed, line);) names.push_back(line);
    return names;
  }

  // The bytes an X11 client gets for `target` from the CLIPBOARD selection, which gpbs serves.
  Outcome paste(const std::string& target) {
    std::vector<std::string> variables = display.environment;
    for (const std::string& variable : environment())
      if (variable.starts_with("PATH=")) variables.push_back(variable);
    return runProgram(findProgram("xclip"), {"-selection", "clipboard", "-o", "-t", target}, {}, variables);
  }

  Outcome copy(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"copy"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }

  DisplayServer display;
  pid_t server = -1;
};

TEST_F(GnustepPasteboardTest, EveryFormReadsBackWholeAfterCopyHasExited) {
  struct Case {
    std::string what;
    std::string stored;  // the text as the history holds it
    std::string text;    // what the pasteboard gets
    std::optional<std::string> rtf, html;
  };
  const std::string illFormed = std::string("a\0b\0\xFF" "c\xE2\x82", 8);
  const std::string repaired = std::string("a\0b\0", 4) + "\xEF\xBF\xBD" "c\xEF\xBF\xBD";
  const Case cases[] = {
      {"all three forms", "all three: caf\xC3\xA9 \xF0\x9F\x91\x8D", "all three: caf\xC3\xA9 \xF0\x9F\x91\x8D",
       "{\\rtf1 all}", "<b>all</b> & \xE2\x8F\x8E"},
      {"text only, after all three", "only text\nline two", "only text\nline two", {}, {}},
      {"RTF with a NUL byte", "with rtf", "with rtf", rtfWithNul, {}},
      {"empty HTML", "empty html", "empty html", {}, ""},
      {"text with NUL and ill-formed UTF-8", illFormed, repaired, {}, {}},
  };
  double date = kMay1;
  for (const Case& c : cases) {
    insert({.text = c.stored, .date = date += 60, .rtf = c.rtf, .html = c.html});
    const Outcome copied = copy({});
    EXPECT_EQ(copied.status, 0) << c.what;
    EXPECT_EQ(copied.out, "") << c.what;
    EXPECT_EQ(copied.err, "") << c.what;

    std::vector<std::string> expected = {kTextType};
    if (c.rtf) expected.push_back(kRtfType);
    if (c.html) expected.push_back(kHtmlType);
    EXPECT_EQ(types(), expected) << c.what;
    EXPECT_EQ(read("text"), c.text) << c.what;
    EXPECT_EQ(read("rtf"), c.rtf) << c.what;
    EXPECT_EQ(read("html"), c.html) << c.what;
    // Through X11, from the same server.
    EXPECT_EQ(paste("UTF8_STRING").out, c.text) << c.what;
    if (c.rtf) {
      EXPECT_EQ(paste("text/rtf").out, *c.rtf) << c.what;
    }
  }
}

// NSString takes a leading U+FEFF for a byte-order mark and drops it; the entry's own character
// reaches the pasteboard all the same. (GNUstep drops it again when a string is read back, so
// the pasteboard's own code units are what is compared.)
TEST_F(GnustepPasteboardTest, ALeadingByteOrderMarkReachesThePasteboard) {
  insert({.text = "\xEF\xBB\xBF" "ab", .date = kMay1, .html = "\xEF\xBB\xBF<p>"});
  ASSERT_EQ(copy({}).status, 0);
  EXPECT_EQ(read("text-units"), "FEFF 0061 0062");
  EXPECT_EQ(read("html-units"), "FEFF 003C 0070 003E");
}

TEST_F(GnustepPasteboardTest, CopyTakesTheNthNewestWhateverFollows) {
  insert({.text = "older", .date = kMay1});
  insert({.text = "newest", .date = kMay1 + 60});
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{}, "newest"}, {{"2"}, "older"}, {{"1"}, "newest"}, {{"--json", "2"}, "older"},
      {{"-n", "5", "1"}, "newest"}, {{"2", "more", "words"}, "older"},
  };
  for (const Case& c : cases) {
    const Outcome copied = copy(c.args);
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(read("text"), c.text) << testing::PrintToString(c.args);
  }
}

TEST_F(GnustepPasteboardTest, FailuresLeaveThePasteboardAsItWas) {
  insert({.text = "kept", .date = kMay1, .rtf = "{\\rtf1 kept}", .html = "<i>kept</i>"});
  insert({.text = "second", .date = kMay1 - 60});
  ASSERT_EQ(copy({}).status, 0);
  const std::vector<std::string> before = types();
  ASSERT_EQ(before.size(), 3u);
  auto expectUnchanged = [&](const std::string& what) {
    EXPECT_EQ(types(), before) << what;
    EXPECT_EQ(read("text"), "kept") << what;
    EXPECT_EQ(read("rtf"), "{\\rtf1 kept}") << what;
    EXPECT_EQ(read("html"), "<i>kept</i>") << what;
  };
  for (const char* index : {"0", "-1", "two", ""}) {
    expectFailure(copy({index}), "copy takes a 1-based index");
    expectUnchanged(index);
  }
  expectFailure(copy({"3"}), "only 2 entries in history");
  expectUnchanged("3");
  std::filesystem::rename(dbPath, dbPath + ".away");
  expectFailure(copy({}), "no history database at " + dbPath + " \u2014 has Quillo run yet?");
  expectUnchanged("no database");
}

TEST_F(GnustepPasteboardTest, AMegabyteReadsBackWhole) {
  // GNUstep's X11 bridge slows down badly past a few megabytes, so the large case stays at one.
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\n";
  insert({.text = text, .date = kMay1, .rtf = "{\\rtf1 " + text + "}"});
  const Outcome copied = copy({});
  EXPECT_EQ(copied.status, 0);
  EXPECT_EQ(read("text"), text);
  EXPECT_EQ(read("rtf"), "{\\rtf1 " + text + "}");
  EXPECT_EQ(paste("UTF8_STRING").out, text);
}

TEST_F(GnustepTest, CopyWithoutAPasteboardServerFailsInOneLine) {
  createHistory();
  insert({.text = "nowhere to go", .date = kMay1, .html = "<b>nowhere</b>"});
  expectFailure(run({"copy"}, {}, withoutPasteboardServer()),
                "copy: cannot put the entry on the pasteboard: the pasteboard server cannot be reached");
}

// AppKit (GNUstep's GUI library) is loaded by copy alone, through its module: every other
// command, and every TAB of the shell completions, starts with Foundation only.
TEST_F(GnustepTest, OnlyCopyLoadsTheGuiLibrary) {
  createHistory();
  insert({.text = "loaded", .date = kMay1});
  std::vector<std::string> variables = withoutPasteboardServer();
  variables.push_back("LD_DEBUG=files");
  const auto loadsGui = [&](const std::vector<std::string>& args) {
    const Outcome outcome = run(args, {}, variables);
    return outcome.err.find("libgnustep-gui") != std::string::npos;
  };
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"history"}, {"--help"}, {"search", "x"}, {"latest", "--json"}})
    EXPECT_FALSE(loadsGui(args)) << args[0];
  EXPECT_TRUE(loadsGui({"copy"}));
}

TEST_F(GnustepTest, HistoryIsBelowTheApplicationSupportDirectory) {
  // HOME and XDG_DATA_HOME name another history, which the macOS build does not look at.
  createHistory();
  insert({.text = "from application support", .date = kMay1});
  const std::string other = root + "/data/Quillo/history.sqlite";
  std::filesystem::create_directories(root + "/data/Quillo");
  std::filesystem::copy_file(dbPath, other);
  exec("UPDATE items SET text = 'moved'");
  EXPECT_EQ(run({"latest"}, {}, {"XDG_DATA_HOME=" + root + "/data"}).out, "moved\n");
  EXPECT_EQ(dataHome, root + "/Library/ApplicationSupport");
  std::filesystem::remove(dbPath);
  expectFailure(run({"latest"}, {}, {"XDG_DATA_HOME=" + root + "/data"}),
                "no history database at " + dbPath + " \u2014 has Quillo run yet?");
}

TEST_F(GnustepTest, ListDatesFollowTheUsersTimeZoneLocaleAndCalendar) {
  createHistory();
  insert({.text = "text", .date = kMay1 + 59.9, .appName = "App"});
  struct Case {
    std::vector<std::string> environment;
    std::string date;
  };
  const Case cases[] = {
      {{"TZ=UTC"}, "05-01 09:30"},
      {{"TZ=Asia/Tokyo"}, "05-01 18:30"},
      {{"TZ=America/New_York"}, "05-01 05:30"},
      // Arabic-Indic digits; the Persian calendar, where 1 May 2024 is 12 Ordibehesht 1403.
      {{"TZ=UTC", "LANG=ar_EG.UTF-8"}, "\xD9\xA0\xD9\xA5-\xD9\xA0\xD9\xA1 \xD9\xA0\xD9\xA9:\xD9\xA3\xD9\xA0"},
      {{"TZ=UTC", "LANG=fa_IR.UTF-8"}, "\xDB\xB0\xDB\xB2-\xDB\xB1\xDB\xB2 \xDB\xB0\xDB\xB9:\xDB\xB3\xDB\xB0"},
  };
  for (const Case& c : cases) {
    const Outcome list = run({"history"}, {}, c.environment);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "1\t" + c.date + "\tApp\ttext\n") << testing::PrintToString(c.environment);
    EXPECT_EQ(list.err, "");
    // JSON dates stay in UTC, with ASCII digits, whatever the user's settings.
    EXPECT_NE(run({"latest", "--json"}, {}, c.environment).out.find("\"2024-05-01T09:30:59Z\""), std::string::npos);
  }
}

}  // namespace
