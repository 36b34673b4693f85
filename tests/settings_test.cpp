// quillo-recorder's settings file on real display servers: read at start under the command line's
// options, a bad line refused with its place before anything is watched, and read again on SIGHUP,
// which no longer stops the recorder.
#include <sys/stat.h>

#include "quillo_recorder/settings.h"
#include "tests/keeper_fixture.h"

namespace {

// Dates as the recorder writes them: seconds since 1970 UTC.
double daysAgo(int days) { return static_cast<double>(time(nullptr)) - days * 86400.0; }

class SettingsTest : public KeeperTest {
 protected:
  // Where XDG_CONFIG_HOME points the recorder, and its settings file there.
  std::string configHome() const { return root + "/config"; }
  std::string settingsPath() const { return configHome() + "/quillo/recorder.conf"; }
  std::vector<std::string> configured() const { return {"XDG_CONFIG_HOME=" + configHome()}; }

  void writeSettings(const std::string& text) {
    std::filesystem::create_directories(configHome() + "/quillo");
    // Written whole under another name and moved over, as an editor saves it: a SIGHUP never
    // finds it half written.
    std::ofstream(settingsPath() + ".new", std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(settingsPath() + ".new", settingsPath());
  }

  // Sends SIGHUP and waits for the line that says how it went.
  void reload(const std::string& line) {
    const size_t before = occurrences(log(), line);
    kill(recorder, SIGHUP);
    EXPECT_TRUE(eventually([&] { return occurrences(log(), line) > before; })) << line << "\n" << log();
  }

  std::string byDate() { return value("SELECT group_concat(text, ',') FROM (SELECT text FROM items ORDER BY date)"); }
};

TEST_P(SettingsTest, TheFileAppliesAtStartAndTheCommandLineWinsOverIt) {
  createHistory();
  for (int i = 1; i <= 3; ++i) insert(Row{.text = "old " + std::to_string(i), .date = 1000.0 + i});
  writeSettings("# kept small\nmax-entries = 2\n  max-size = 1K  \n");
  startRecorder({}, "", configured());
  copyText("new");
  expectRecorded("new");
  EXPECT_EQ(byDate(), "old 3,new");
  copyText(std::string(1500, 'x'));
  expectLogged("left out a selection: its text did not arrive, or not within --max-size");
  EXPECT_EQ(stopRecorder(), 0);
  // --max-size on the command line over the file's; the file's max-entries still holds.
  startRecorder({"--max-size", "2K"}, "", configured());
  copyText(std::string(1500, 'y'));
  expectRecorded(std::string(1500, 'y'));
  EXPECT_EQ(rows(), 2);
}

// SIGHUP reads the file again and applies it from the next selection on, all the while recording:
// the primary selection from when it is turned on, a new max-age at once (not a day after the
// last removal), the defaults again once the file is gone.
TEST_P(SettingsTest, SighupAppliesTheChangedFile) {
  createHistory();
  insert(Row{.text = "40 days old", .date = daysAgo(40)});
  writeSettings("max-age = 60\n");
  startRecorder({}, "", configured());
  copyText("selected before", true);
  copyText("copied before");
  expectRecorded("copied before");
  reload("quillo-recorder: read the settings again from " + settingsPath() + "; nothing changed");

  writeSettings("primary = yes\nmax-age = 30\n");
  reload("quillo-recorder: read the settings again from " + settingsPath() + "; changed: max-age, primary");
  expectLogged("quillo-recorder: removed 1 entry older than 30 days");
  copyText("selected after", true);
  expectRecorded("selected after");
  EXPECT_EQ(byDate(), "copied before,selected after");

  std::filesystem::remove(settingsPath());
  reload("quillo-recorder: read the settings again: there is no " + settingsPath() + "; changed: max-age, primary");
  copyText("selected again", true);
  copyText("copied last");
  expectRecorded("copied last");
  EXPECT_EQ(byDate(), "copied before,selected after,copied last");

  // A burst of SIGHUPs: the file is read no more often than they come, and the recording goes on.
  const size_t before = occurrences(log(), "read the settings again");
  for (int i = 0; i < 200; ++i) kill(recorder, SIGHUP);
  copyText("after the burst");
  expectRecorded("after the burst");
  const size_t reads = occurrences(log(), "read the settings again") - before;
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, 200u);
}

// A bad file on SIGHUP changes nothing: one line with its place, and the recorder goes on with the
// settings it had; a FIFO in its place holds nothing up.
TEST_P(SettingsTest, SighupWithABadFileKeepsTheSettingsInForce) {
  writeSettings("max-entries = 1\n");
  startRecorder({}, "", configured());
  copyText("one");
  expectRecorded("one");
  writeSettings("max-entries = 3\nprimary = sometimes\n");
  reload("quillo-recorder: " + settingsPath() +
         ":2: --primary needs true or false (or yes or no, on or off); the settings in force stay\n");
  copyText("two");
  expectRecorded("two");
  EXPECT_EQ(rows(), 1);
  std::filesystem::remove(settingsPath());
  ASSERT_EQ(mkfifo(settingsPath().c_str(), 0600), 0);
  reload("quillo-recorder: " + settingsPath() + ": not a regular file; the settings in force stay\n");
  copyText("three");
  expectRecorded("three");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(occurrences(log(), "read the settings again"), 0u) << log();
  EXPECT_EQ(occurrences(log(), "the settings in force stay"), 2u) << log();
}

// Keeping turned off and on again by SIGHUP: an entry whose owner quits comes back only while it
// is on, and on X11 the recorder lets go of CLIPBOARD_MANAGER while it is off.
TEST_P(SettingsTest, SighupTurnsKeepingOffAndOnAgain) {
  const std::vector<std::string> managerTargets = {"TARGETS", "SAVE_TARGETS"};
  const auto manages = [&] {
    const ManagerAnswer answer = askManager(displayVariable(display, "DISPLAY"), "TARGETS", kRecordSeconds);
    return answer.answered && !answer.refused && answer.atoms == managerTargets;
  };
  writeSettings("no-keep = yes\n");
  startRecorder({}, "", configured());
  if (x11()) {
    EXPECT_FALSE(manages());
  }
  copyText("not kept");
  expectRecorded("not kept");
  killOwner();
  expectNothingBack(0);

  writeSettings("no-keep = no\n");
  reload("quillo-recorder: read the settings again from " + settingsPath() + "; changed: no-keep");
  if (x11()) {
    EXPECT_TRUE(eventually(manages)) << log();
  }
  copyText("kept");
  expectRecorded("kept");
  killOwner();
  EXPECT_TRUE(eventually([&] { return onClipboard("kept"); }, kRecordSeconds)) << log();
  expectLogged(kBack);

  writeSettings("no-keep = on\n");
  reload("quillo-recorder: read the settings again from " + settingsPath() + "; changed: no-keep");
  if (x11()) {
    EXPECT_TRUE(eventually([&] { return !manages(); })) << log();
  }
  copyText("not kept again");
  expectRecorded("not kept again");
  killOwner();
  expectNothingBack(1);
}

// Keeping turned off and on again while the newest entry's owner still serves it: once it is on,
// that owner quitting brings the entry back, as it would had keeping never been turned off (on X11
// the clipboard manager again tells an application that quits that its clipboard is saved).
TEST_P(SettingsTest, KeepingTurnedOffAndOnAgainStillKeepsTheNewestEntry) {
  startRecorder({}, "", configured());
  copyText("copied before keeping was turned off");
  expectRecorded("copied before keeping was turned off");
  writeSettings("no-keep = yes\n");
  reload("read the settings again from " + settingsPath() + "; changed: no-keep");
  writeSettings("no-keep = no\n");
  reload("read the settings again from " + settingsPath() + "; changed: no-keep");
  if (x11()) {
    EXPECT_TRUE(eventually([&] {
      const ManagerAnswer save = askManager(displayVariable(display, "DISPLAY"), "SAVE_TARGETS", kRecordSeconds);
      return save.answered && !save.refused;
    })) << log();
  }
  killOwner();
  EXPECT_TRUE(eventually([&] { return onClipboard("copied before keeping was turned off"); }, kRecordSeconds))
      << log();
  expectLogged(kBack);
}

// The applications that ignore-app names, given again in another order or ASCII case, leave out
// the very same selections: the line of the reload says that nothing changed.
TEST_P(SettingsTest, TheSameApplicationsInAnotherOrderOrCaseChangeNothing) {
  writeSettings("ignore-app = Alpha\nignore-app = Beta\n");
  startRecorder({}, "", configured());
  writeSettings("ignore-app = Beta\nignore-app = alpha\n");
  reload("read the settings again from " + settingsPath() + "; nothing changed");
  EXPECT_EQ(occurrences(log(), "changed: ignore-app"), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, SettingsTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

// The start, without a display: a bad line or file ends it with its place and status 1 before it
// watches anything; a good or missing file lets it go on, to the display that is not there.
class SettingsAtStart : public HistoryTest {
 protected:
  Outcome start(const std::vector<std::string>& args, const std::string& configHome) {
    std::vector<std::string> command = {"10", QUILLO_RECORDER_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return runProgram(findProgram("timeout"), command, {},
                      {"HOME=" + root, "XDG_DATA_HOME=" + dataHome, "XDG_CONFIG_HOME=" + configHome});
  }
};

TEST_F(SettingsAtStart, ABadLineEndsTheStartWithItsPlace) {
  const std::string noDisplay =
      "quillo-recorder: cannot reach a clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set\n";
  const std::string config = root + "/config";
  const std::string path = config + "/quillo/recorder.conf";
  struct Case {
    std::string text;
    std::string err;  // after "quillo-recorder: <path>", or the whole of it
    std::vector<std::string> args = {};
  };
  const Case cases[] = {
      {"# every option\nmax-size = 1M\nmax-entries = 10\nmax-age = 30\nprimary = on\nno-keep = no\n"
       "ignore-app = A\nignore-app = B\n",
       noDisplay},
      {"\xEF\xBB\xBF\r\n\t# indented\r\n\tprimary\t=\tYES\t\r\n", noDisplay},
      {"max-size = 1M\n\nmax-size = 2M\n", ":3: 'max-size' is given twice\n"},
      {"max-size = 0\n", ":1: --max-size needs a positive number of bytes, with K, M or G if you like\n"},
      {"max-entries = -1", ":1: --max-entries needs a positive number\n"},
      {"max-age = 1.5", ":1: --max-age needs a positive number of days\n"},
      {"#\n#\nprimary\n", ":3: expected a name = value line\n"},
      {"= 10\n", ":1: expected a name = value line\n"},
      {"primary = 2\n", ":1: --primary needs true or false (or yes or no, on or off)\n"},
      {"no-keep = yes please\n", ":1: --no-keep needs true or false (or yes or no, on or off)\n"},
      {"ignore-app =\n", ":1: --ignore-app needs the name of an application\n"},
      {"help = yes\n", ":1: unknown option 'help'\n"},
      {"--primary = yes\n", ":1: unknown option '--primary'\n"},
      {std::string("max-entries = 5\nprimary = on\0\n", 30), ":2: a NUL byte\n"},
      {"max-entries = 5\n# d\xE9j\xE0 vu\n", ":2: not UTF-8 text\n"},
      {std::string(kMostSettingsBytes + 1, '\n'), ": larger than 64 KiB\n"},
      // The command line is read first, and wins over the file.
      {"max-size = 0\n", "quillo-recorder: --max-age needs a positive number of days\n", {"--max-age", "0"}},
      {"max-age = 10\nmax-age = 20\n", ":2: 'max-age' is given twice\n", {"--max-age", "5"}},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(config + "/quillo");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    const Outcome outcome = start(c.args, config);
    EXPECT_EQ(outcome.status, 1) << c.text;
    EXPECT_EQ(outcome.err, c.err.starts_with("quillo-recorder: ") ? c.err : "quillo-recorder: " + path + c.err)
        << c.text;
  }
  // No file, or a directory or a FIFO in its place, which the start never waits on.
  std::filesystem::remove(path);
  expectFailure(start({}, config), noDisplay.substr(0, noDisplay.size() - 1));
  std::filesystem::create_directory(path);
  expectFailure(start({}, config), "quillo-recorder: " + path + ": not a regular file");
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  expectFailure(start({}, config), "quillo-recorder: " + path + ": not a regular file");
  // XDG_CONFIG_HOME that is empty or not absolute stands for $HOME/.config.
  std::filesystem::create_directories(root + "/.config/quillo");
  std::ofstream(root + "/.config/quillo/recorder.conf") << "unknown = 1\n";
  for (const std::string& home : {std::string(""), std::string("config")})
    expectFailure(start({}, home),
                  "quillo-recorder: " + root + "/.config/quillo/recorder.conf:1: unknown option 'unknown'");
}

}  // namespace
