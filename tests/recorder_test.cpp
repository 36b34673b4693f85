// quillo-recorder against real display servers and real clipboard owners: Xvfb with xclip and the
// suite's own test_owner, headless sway with wl-copy; the history it writes read back by quillo-cli.
#include <functional>

#include "quillo_cli/text.h"
#include "tests/recorder_fixture.h"

namespace {

constexpr bool kSanitized = QUILLO_SANITIZED;

TEST_P(RecorderTest, RecordsEveryFormThatCopyThenBringsBackWhole) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 Quillo\nsecond line";
  const std::string html = "<p>Gr\xC3\xBC\xC3\x9F" "e <b>bold</b></p>";
  // On X11 the owner's desktop entry names it; Wayland's data-control does not tell the owner.
  std::filesystem::create_directories(dataHome + "/applications");
  std::ofstream(dataHome + "/applications/test_owner.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Owner\nName[de]=Testeigner\nExec=test_owner\n";
  startRecorder();
  own("serve", {{"UTF8_STRING", text}, {"text/plain", text}, {"text/html", html}, {"text/rtf", rtfWithNul}});
  expectRows(1);
  EXPECT_EQ(newest("text"), text);
  EXPECT_EQ(newest("text_lc"), "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 quillo\nsecond line");
  EXPECT_EQ(newest("html"), html);
  EXPECT_EQ(newest("typeof(rtf) || ':' || hex(rtf)"), "blob:" + hex(rtfWithNul));
  EXPECT_EQ(newest("appName || '|' || appName_lc || '|' || bundleID"),
            x11() ? "Test Owner|test owner|test_owner" : "Clipboard|clipboard|cli.quillo.recorder");
  EXPECT_LT(std::abs(std::stod(newest("date")) - static_cast<double>(time(nullptr))), 30);

  const Outcome listed = tool({"history"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos) << listed.out;
  const Outcome found = tool({"search", "QUILLO"});
  EXPECT_NE(found.out.find("Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos) << found.out << found.err;

  // copy puts it back whole, and its own selection is not recorded again.
  const Outcome copied = tool({"copy"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(paste("UTF8_STRING").out, text);
  EXPECT_EQ(paste("text/html").out, html);
  EXPECT_EQ(paste("text/rtf").out, rtfWithNul);
  expectLogged("left out a selection: a selection of quillo-cli copy");
  EXPECT_EQ(rows(), 1);
}

TEST_P(RecorderTest, RecordsPlainTextFromTheUsualTools) {
  startRecorder();
  copyText("from the usual tool");
  expectRows(1);
  EXPECT_EQ(newest("text"), "from the usual tool");
  EXPECT_EQ(newest("html"), "<null>");
  EXPECT_EQ(newest("rtf"), "<null>");
  // xclip's process has no desktop entry: its name stands for both.
  EXPECT_EQ(newest("appName || '|' || bundleID"), x11() ? "xclip|xclip" : "Clipboard|cli.quillo.recorder");
  copyText("<i>marked up</i>", false, "text/html");
  if (!x11()) {
    // wl-copy offers HTML under the text names too.
    expectRows(2);
    EXPECT_EQ(newest("text"), "<i>marked up</i>");
    EXPECT_EQ(newest("html"), "<i>marked up</i>");
  } else {
    expectLogged("left out a selection: no text form");
  }
}

TEST_P(RecorderTest, RecordsThePrimarySelectionOnlyWhenAsked) {
  startRecorder();
  copyText("selected only", true);
  copyText("copied");
  expectRows(1);
  EXPECT_EQ(newest("text"), "copied");
  EXPECT_EQ(stopRecorder(), 0);
  // The primary selection already there is recorded at start, the clipboard's is the newest entry.
  startRecorder({"--primary"});
  expectRecorded("selected only");
  copyText("selected and kept", true);
  expectRows(3);
  EXPECT_EQ(newest("text"), "selected and kept");
}

TEST_P(RecorderTest, LeavesOutSecretsDuplicatesAndOversizedText) {
  startRecorder({"--max-size", "1K"});
  own("serve", {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
  expectLogged("left out a selection: a password manager's hint that does not clearly say it is no secret");
  copyText("kept");
  expectRows(1);
  copyText("kept");
  expectLogged("left out a selection: the same as the newest entry (of the clipboard)");
  copyText(std::string(1025, 'x'));
  expectLogged("left out a selection: its text did not arrive, or not within --max-size");
  // A hint that is not "secret" keeps nothing out.
  own("serve", {{"UTF8_STRING", "not secret"}, {"x-kde-passwordManagerHint", "public"}});
  expectRows(2);
  EXPECT_EQ(value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"), "kept,not secret");
  EXPECT_EQ(log().find("hunter2"), std::string::npos);
}

// The text of the newest entry offered again without its HTML, as a desktop's own clipboard keeper
// does when the application that copied quits, is no new entry: the newest keeps its forms. The
// same text with a form the entry lacks is recorded anew, whole.
TEST_P(RecorderTest, ACopyThatAddsNothingToTheNewestIsNoNewEntry) {
  startRecorder({"--no-keep"});
  own("serve", {{"UTF8_STRING", "rich"}, {"text/plain", "rich"}, {"text/html", "<b>rich</b>"}});
  expectRows(1);
  copyText("rich");
  expectLogged("left out a selection: the same as the newest entry");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(newest("html"), "<b>rich</b>");
  own("serve", {{"UTF8_STRING", "rich"}, {"text/plain", "rich"}, {"text/html", "<b>rich</b>"}, {"text/rtf", "{\\rtf1 rich}"}});
  expectRows(2);
  EXPECT_EQ(newest("html || '|' || rtf"), "<b>rich</b>|{\\rtf1 rich}");
  own("serve", {{"UTF8_STRING", "rich"}, {"text/plain", "rich"}, {"text/html", "<i>other</i>"}});
  expectRows(3);
  EXPECT_EQ(newest("html || '|' || ifnull(rtf, 'no rtf')"), "<i>other</i>|no rtf");
}

TEST_P(RecorderTest, LargeTextArrivesWholeWithItsLowercaseCopy) {
  std::string large(20 << 20, 'a');
  for (size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('B' + i % 23);
  startRecorder();
  // The second text's lowercase form is longer than the text (İ becomes i and a combining dot).
  for (const std::string& text : {large, "\xC4\xB0" + large}) {
    if (x11()) {
      copyText(text);  // xclip sends it in INCR pieces
    } else {
      own("serve", {{"text/plain;charset=utf-8", text}});
    }
    expectRows(text == large ? 1 : 2);
    EXPECT_EQ(newest("length(text)"), std::to_string(text.size() - (text == large ? 0 : 1)));
    EXPECT_TRUE(newest("text") == text);
    EXPECT_TRUE(newest("text_lc") == lowercase(text));
  }
}

TEST_P(RecorderTest, EndsCleanlyOnSigtermAndWithStatusOneWhenTheDisplayGoes) {
  startRecorder();
  EXPECT_EQ(stopRecorder(), 0);
  startRecorder();
  stopDisplay(display);
  // A Wayland display has a few seconds to come back.
  EXPECT_EQ(recorderStatus(20), 1);
  EXPECT_NE(log().find("quillo-recorder: lost the "), std::string::npos) << log();
  if (x11()) return;
  const std::string name = displayVariable(display, "WAYLAND_DISPLAY");
  EXPECT_NE(log().find("quillo-recorder: the Wayland display " + name + " did not come back within 5 s"),
            std::string::npos)
      << log();
  // A stop signal while it waits to connect again ends it at once.
  display = startSway();
  ASSERT_EQ(display.problem, "");
  startRecorder();
  stopDisplay(display);
  expectLogged(": connecting to it again", 2);
  EXPECT_EQ(stopRecorder(), 0);
}

// A copy made before the recorder starts is recorded when it starts; started again, the recorder
// finds it the same as the newest entry and says so.
TEST_P(RecorderTest, RecordsTheCopyAlreadyThereWhenItStarts) {
  copyText("there before the recorder");
  const std::string type = x11() ? "UTF8_STRING" : "text/plain";
  EXPECT_TRUE(eventually([&] { return paste(type).out == "there before the recorder"; }));
  startRecorder();
  expectRecorded("there before the recorder");
  EXPECT_EQ(stopRecorder(), 0);
  startRecorder();
  expectLogged("left out a selection: the same as the newest entry");
  copyText("after the start");
  expectRecorded("after the start");
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(occurrences(log(), "left out a selection"), 1u) << log();
}

// However the display's variable names it, a display has one recorder: the first keeps a second
// off, with one line, whichever spelling each has.
TEST_P(RecorderTest, OneRecorderPerDisplay) {
  const std::string variable = x11() ? "DISPLAY" : "WAYLAND_DISPLAY";
  const std::string name = displayVariable(display, variable);
  std::vector<std::string> spellings;
  if (x11()) {
    const std::string number = name.substr(1);
    spellings = {name, name + ".0", "unix:" + number, "unix/:" + number};
  } else {
    const std::string path = display.runtimeDir + "/" + name;
    std::filesystem::create_symlink(path, root + "/display-link");
    spellings = {name, path, root + "/display-link"};
  }
  for (const std::string& first : {spellings.front(), spellings.back()}) {
    startRecorder({}, "", {variable + "=" + first});
    for (const std::string& second : spellings) {
      SCOPED_TRACE(first + " before " + second);
      // A second recorder that ran would not end by itself.
      const Outcome outcome = runProgram(findProgram("timeout"), {"10", QUILLO_RECORDER_BINARY}, {},
                                         environment({variable + "=" + second}));
      EXPECT_EQ(outcome.status, 0);
      EXPECT_NE(outcome.err.find("another quillo-recorder already records the display " + second + ": this one ends"),
                std::string::npos)
          << outcome.err;
    }
    copyText("recorded once, from " + first);
    expectRecorded("recorded once, from " + first);
    // Once the first has gone, the display is free again.
    EXPECT_EQ(stopRecorder(), 0);
  }
  EXPECT_EQ(rows(), 2);
}

INSTANTIATE_TEST_SUITE_P(Displays, RecorderTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

// Cases that one display system shows as well as both.
class RecorderX11Test : public RecorderTest {};

TEST_P(RecorderX11Test, StalledAndVanishingOwnersCostOnlyATimeout) {
  startRecorder();
  own("stall");
  copyText("after a stalled owner");
  expectRows(1);
  EXPECT_EQ(newest("text"), "after a stalled owner");
  own("vanish");
  copyText("after a vanishing owner");
  expectRows(2);
  EXPECT_EQ(newest("text"), "after a vanishing owner");
  // An owner that stalls alone costs the wait, and the next selection is recorded.
  const size_t leftOut = occurrences(log(), "left out a selection");
  own("stall");
  expectLogged("left out a selection", leftOut + 1);
  copyText("after the wait");
  expectRows(3);
}

TEST_P(RecorderTest, KeepsEverySelectionWhileTheHistoryIsLocked) {
  createHistory();
  startRecorder();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // A copy a second while the history is locked: each waits in memory, none holds up the watching,
  // and all are written in order within moments of the lock's release. The pace is the case under
  // test, as a user copies; nothing the recorder shows tells a copy read while the lock holds.
  const int copies = 6;
  for (int i = 1; i <= copies; ++i) {
    copyText("while locked " + std::to_string(i));
    std::this_thread::sleep_for(kCopyPace);
  }
  expectLogged("the history is locked, the selection waits in memory");
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const auto released = Clock::now();
  expectRows(copies);
  EXPECT_LT(Clock::now() - released, std::chrono::seconds(kSanitized ? 6 : 3));
  EXPECT_EQ(value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"),
            "while locked 1,while locked 2,while locked 3,while locked 4,while locked 5,while locked 6");
  EXPECT_EQ(log().find("left out"), std::string::npos) << log();
  expectLogged("the history is writable again");
}

TEST_P(RecorderX11Test, WhatWaitsForALockedHistoryIsBoundedByBytesAndEachDropIsLogged) {
  createHistory();
  startRecorder({"--max-size", "1K"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Two selections of 600 bytes are more than --max-size: the older one makes way, with a line.
  // Each is read before the next replaces it: the second and the third each push one out.
  const std::string pushedOut = "left out a selection of the clipboard (600 bytes, copied at ";
  for (size_t i = 0; i < 3; ++i) {
    copyText(std::string(600, static_cast<char>('a' + i)));
    expectLogged("the history is locked");
    expectLogged(pushedOut, i);
  }
  expectLogged("left out a selection of the clipboard (600 bytes, copied at ", 2);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  expectRows(1);
  EXPECT_EQ(newest("text"), std::string(600, 'c'));
  // Stopped while the history is locked, the recorder names what it could not write.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  copyText("at the stop");
  expectLogged("the history is locked", 2);
  EXPECT_EQ(stopRecorder(), 0);
  EXPECT_NE(log().find("left out a selection of the clipboard (11 bytes, copied at "), std::string::npos) << log();
  EXPECT_NE(log().find("the history was still locked when the recorder was stopped"), std::string::npos) << log();
  EXPECT_EQ(log().find("aaaa"), std::string::npos);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST_P(RecorderX11Test, ASelectionLargerThanItsMemoryEndsItWithOneLine) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  // 90 MB of address space, and a 60 MB text: one line, status 1 for the service to start it
  // again, and the history as it was.
  startRecorder({}, "ulimit -v 90000");
  copyText(std::string(60'000'000, 'm'));
  EXPECT_EQ(recorderStatus(), 1);
  EXPECT_NE(log().find("quillo-recorder: out of memory: the selection being read is left out, and the recorder ends\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("terminate called"), std::string::npos) << log();
  // The next recorder does not read the selection there at its start again.
  startRecorder({}, "ulimit -v 90000");
  expectLogged("left out a selection: the recorder before this one ran out of memory while it read a selection, "
               "and the one there at start is not read (of the clipboard)");
  copyText("small enough");
  expectRows(1);
  EXPECT_EQ(newest("text"), "small enough");
}

TEST_P(RecorderX11Test, CreatesAPrivateHistoryThatTheToolUses) {
  startRecorder();
  struct stat info;
  ASSERT_EQ(stat((dataHome + "/Quillo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dbPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  copyText("recorded");
  expectRows(1);
  // Every statement of the tool works on it.
  EXPECT_EQ(run({"add"}, "added").status, 0);
  EXPECT_EQ(run({"latest"}).out, "added\n");
  EXPECT_NE(run({"search", "RECORD"}).out.find("recorded"), std::string::npos);
  EXPECT_EQ(run({"history", "--json"}).status, 0);
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'items'"), "2");
}

TEST_P(RecorderX11Test, MakesAnEmptyFileOrAForeignDatabaseIntoAPrivateHistory) {
  const std::string foreign[] = {"", "CREATE TABLE notes(body TEXT)"};
  for (const std::string& schema : foreign) {
    std::filesystem::remove(dbPath);
    std::filesystem::create_directories(dataHome + "/Quillo");
    std::ofstream(dbPath).close();
    if (!schema.empty()) exec(schema);
    chmod(dbPath.c_str(), 0644);
    startRecorder();
    copyText("into " + (schema.empty() ? std::string("an empty file") : schema));
    expectRows(1);
    struct stat info;
    ASSERT_EQ(stat(dbPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << schema;
    EXPECT_EQ(run({"latest"}).out, "into " + (schema.empty() ? std::string("an empty file") : schema) + "\n");
    EXPECT_EQ(stopRecorder(), 0);
    // The next recorder would record this copy at its start.
    killOwner();
  }
  EXPECT_EQ(value("SELECT count(*) FROM notes"), "0");
}

TEST_P(RecorderX11Test, UsesAnExistingHistoryAsItIs) {
  exec("CREATE TABLE items(id TEXT, text TEXT, text_lc TEXT, date REAL, appName TEXT, appName_lc TEXT, "
       "bundleID TEXT, rtf BLOB, html TEXT, extra TEXT DEFAULT 'kept')");
  chmod(dbPath.c_str(), 0644);
  const std::string schema = value("SELECT group_concat(sql, ';') FROM sqlite_master");
  startRecorder();
  copyText("into an old history");
  expectRows(1);
  EXPECT_EQ(value("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(newest("extra"), "kept");
  struct stat info;
  ASSERT_EQ(stat(dbPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_P(RecorderX11Test, TrustsALauncherHintOnlyFromTheProcessItNames) {
  const std::string applications = dataHome + "/applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications + "/term.desktop") << "[Desktop Entry]\nType=Application\nName=Terminal\n";
  mkfifo((root + "/fifo.desktop").c_str(), 0600);
  const std::string text = writeTemp("hinted");
  struct Case {
    std::string file;
    bool ownPid;
    std::string app;
  };
  // A hint inherited from a launched terminal names the terminal, not the program started in it; a
  // FIFO or a device named there must not hold the recorder.
  const Case cases[] = {
      {applications + "/term.desktop", true, "Terminal|term"},
      {applications + "/term.desktop", false, "test_owner|test_owner"},
      {root + "/fifo.desktop", true, "test_owner|test_owner"},
      {"/dev/zero", true, "test_owner|test_owner"},
  };
  // Not keeping the clipboard: each owner here serves until the next one, not the recorder.
  startRecorder({"--no-keep"});
  int recorded = 0;
  for (const Case& c : cases) {
    std::vector<std::string> variables = environment();
    variables.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + c.file);
    if (!c.ownPid) variables.push_back("GIO_LAUNCHED_DESKTOP_FILE_PID=1");
    const std::string pid = c.ownPid ? "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ " : "";
    startOwner({"-c", pid + "exec \"$0\" serve UTF8_STRING \"$1\"", QUILLO_TEST_OWNER, text}, "/bin/sh", variables);
    expectRows(++recorded);
    EXPECT_EQ(newest("appName || '|' || bundleID"), c.app) << c.file;
    copyText("between " + std::to_string(recorded));  // the next case's text is then new again
    expectRows(++recorded);
  }
}

TEST_P(RecorderX11Test, MaxEntriesRemovesTheOldest) {
  createHistory();
  for (int i = 1; i <= 3; ++i) insert(Row{.text = "old " + std::to_string(i), .date = 1000.0 + i});
  startRecorder({"--max-entries", "2"});
  copyText("new");
  expectRows(2);
  EXPECT_EQ(value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"), "old 3,new");
}

// Rows dated ahead of now (a clock stepped back, a history from another machine) are pruned as
// the oldest would be, but never the copy just made.
TEST_P(RecorderX11Test, MaxEntriesNeverRemovesTheCopyJustMade) {
  createHistory();
  const double ahead = static_cast<double>(time(nullptr)) + 86400;
  for (int i = 1; i <= 3; ++i) insert(Row{.text = "ahead " + std::to_string(i), .date = ahead + i});
  startRecorder({"--max-entries", "2"});
  const std::string byDate = "SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)";
  for (int i = 1; i <= 3; ++i) {
    const std::string copy = "copied " + std::to_string(i);
    copyText(copy);
    // The copy is the newest of what is dated up to now, and the newest of the others stays.
    EXPECT_TRUE(eventually([&] { return value(byDate) == copy + ",ahead 3"; })) << value(byDate) << "\n" << log();
    EXPECT_EQ(rows(), 2);
  }
}

// Dates as the recorder writes them: seconds since 1970 UTC.
double daysAgo(int days) { return static_cast<double>(time(nullptr)) - days * 86400.0; }

TEST_P(RecorderX11Test, MaxAgeRemovesTheOlderEntriesAtStart) {
  createHistory();
  insert(Row{.text = "40 days old", .date = daysAgo(40)});
  insert(Row{.text = "10 days old", .date = daysAgo(10)});
  startRecorder({"--max-age", "30"});
  expectLogged("quillo-recorder: removed 1 entry older than 30 days\n");
  EXPECT_EQ(value("SELECT group_concat(text, ',') FROM items"), "10 days old");
  copyText("copied after");
  expectRows(2);
  EXPECT_EQ(value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"),
            "10 days old,copied after");
  // Nothing more was old enough: no second line, and never the contents.
  EXPECT_EQ(occurrences(log(), "removed "), 1u) << log();
  EXPECT_EQ(log().find("40 days old"), std::string::npos) << log();
}

TEST_P(RecorderX11Test, MaxAgeRemovesNothingAndSaysNothingWhenNoEntryIsThatOld) {
  createHistory();
  insert(Row{.text = "10 days old", .date = daysAgo(10)});
  startRecorder({"--max-age", "30"});
  copyText("copied after");
  expectRows(2);
  EXPECT_EQ(log().find("removed "), std::string::npos) << log();
}

// A history locked by another writer when the old entries are due to go holds up neither the
// watching nor a copy: both wait for the lock, and the copy is recorded once it is free.
TEST_P(RecorderX11Test, MaxAgeWaitsForALockedHistoryAndLosesNoCopy) {
  createHistory();
  insert(Row{.text = "40 days old", .date = daysAgo(40)});
  insert(Row{.text = "10 days old", .date = daysAgo(10)});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  // Readers may still read: the recorder finds its table and starts.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  startRecorder({"--max-age", "30"});
  copyText("copied while locked");
  expectLogged("the history is locked, the selection waits in memory");
  EXPECT_EQ(rows(), 2);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  expectLogged("the history is writable again");
  expectLogged("quillo-recorder: removed 1 entry older than 30 days\n");
  expectRows(2);
  EXPECT_EQ(value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"),
            "10 days old,copied while locked");
}

INSTANTIATE_TEST_SUITE_P(Displays, RecorderX11Test, ::testing::Values(Backend::x11),
                         [](const auto&) { return "X11"; });

TEST(RecorderOptions, RejectsWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--max-size", "0"}, "quillo-recorder: --max-size needs a positive number of bytes, with K, M or G if you like\n"},
      {{"--max-size", "12T"}, "quillo-recorder: --max-size needs a positive number of bytes, with K, M or G if you like\n"},
      {{"--max-size"}, "quillo-recorder: --max-size needs a positive number of bytes, with K, M or G if you like\n"},
      {{"--max-entries", "-1"}, "quillo-recorder: --max-entries needs a positive number\n"},
      {{"--max-entries", "many"}, "quillo-recorder: --max-entries needs a positive number\n"},
      {{"--max-age", "0"}, "quillo-recorder: --max-age needs a positive number of days\n"},
      {{"--max-age", "1.5"}, "quillo-recorder: --max-age needs a positive number of days\n"},
      {{"--max-age"}, "quillo-recorder: --max-age needs a positive number of days\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = runProgram(QUILLO_RECORDER_BINARY, c.args, {}, {});
    EXPECT_EQ(outcome.status, 1) << c.args[0];
    EXPECT_EQ(outcome.err, c.message) << c.args[0];
  }
  const Outcome unknown = runProgram(QUILLO_RECORDER_BINARY, {"--verbose"}, {}, {});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("quillo-recorder: unknown option '--verbose'\n")) << unknown.err;
  const Outcome help = runProgram(QUILLO_RECORDER_BINARY, {"--help"}, {}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--max-entries"), std::string::npos);
  EXPECT_NE(help.out.find("--max-age"), std::string::npos);
  // A history it cannot create ends it at once.
  const Outcome alone = runProgram(QUILLO_RECORDER_BINARY, {}, {}, {"HOME=/nonexistent-home", "XDG_DATA_HOME=/proc/none"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_TRUE(alone.err.starts_with("quillo-recorder: cannot create /proc/none")) << alone.err;
}

class RecorderFiles : public HistoryTest {};

TEST_F(RecorderFiles, RefusesWhatIsNoRegularFileAtTheHistoryPath) {
  // A FIFO would hold SQLite's open for ever: the recorder must say so at once instead.
  std::filesystem::create_directories(dataHome + "/Quillo");
  const std::function<void()> odd[] = {[&] { mkfifo(dbPath.c_str(), 0600); },
                                       [&] { std::filesystem::create_directory(dbPath); }};
  for (const auto& make : odd) {
    std::filesystem::remove(dbPath);
    make();
    const Outcome outcome = runProgram(findProgram("timeout"), {"10", QUILLO_RECORDER_BINARY}, {},
                                       {"HOME=" + root, "XDG_DATA_HOME=" + dataHome});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "quillo-recorder: cannot open " + dbPath + ": not a regular file\n");
  }
}

}  // namespace
