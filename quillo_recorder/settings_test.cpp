// The settings file's lines, the command line over them, and options read again during a read.
#include "quillo_recorder/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

TEST(ParseSettings, ReadsNamesAndValuesAndSaysWhichLineIsBad) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n   \n\t# a comment = with an equals sign\n", ""},
      {"\xEF\xBB\xBFmax-size = 1K", ""},
      {"max-size=1K\r\nprimary\t=\tON\r\n", ""},
      {"ignore-app = A\nignore-app = B", ""},
      {"max-size = 1K\nmax-size = 2K\n", "2: 'max-size' is given twice"},
      {"primary", "1: expected a name = value line"},
      {"\n = 5", "2: expected a name = value line"},
      {"verbose = yes", "1: unknown option 'verbose'"},
      {"--max-age = 3", "1: unknown option '--max-age'"},
      {"Max-Age = 3", "1: unknown option 'Max-Age'"},
      {"max-age = 3 days", "1: --max-age needs a positive number of days"},
      {"max-entries =", "1: --max-entries needs a positive number"},
      {"max-size = 12T", "1: --max-size needs a positive number of bytes, with K, M or G if you like"},
      {"primary = maybe", "1: --primary needs true or false (or yes or no, on or off)"},
      {"no-keep = 1", "1: --no-keep needs true or false (or yes or no, on or off)"},
      {"ignore-app = ", "1: --ignore-app needs the name of an application"},
      {std::string("max-entries = 2\0", 16), "1: a NUL byte"},
      {std::string("# \0", 3), "1: a NUL byte"},
      {"# caf\xE9\n", "1: not UTF-8 text"},
      {"ignore-app = \xC3", "1: not UTF-8 text"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFprimary = on", "1: unknown option '\\u{FEFF}primary'"},
      // A name that would start a forged line on a terminal is shown by its codes.
      {"foo\rquillo-recorder: forged = 1", "1: unknown option 'foo\\u{000D}quillo-recorder: forged'"},
      {"a\x1b[2Kb = 1", "1: unknown option 'a\\u{001B}[2Kb'"},
      {"\xE2\x80\xAEtxt = 1", "1: unknown option '\\u{202E}txt'"},
  };
  for (const Case& c : cases) {
    std::vector<Given> given;
    EXPECT_EQ(parseSettings(c.text, given), c.problem) << c.text;
  }
  std::vector<Given> given;
  ASSERT_EQ(parseSettings("  max-size =  1K \nignore-app = Firefox # Web\nignore-app= A=B\nno-keep = off", given), "");
  ASSERT_EQ(given.size(), 4u);
  EXPECT_EQ(given[0].name + "|" + given[0].value, "max-size|1K");
  EXPECT_EQ(given[1].name + "|" + given[1].value, "ignore-app|Firefox # Web");
  EXPECT_EQ(given[2].name + "|" + given[2].value, "ignore-app|A=B");
  EXPECT_EQ(given[3].name + "|" + given[3].value, "no-keep|off");
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    settings.path = root + "/recorder.conf";
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  void write(const std::string& text) { std::ofstream(settings.path, std::ios::binary | std::ios::trunc) << text; }

  std::string root;
  Settings settings;
};

TEST_F(SettingsFile, TheCommandLineWinsButIgnoredApplicationsAddUp) {
  write("max-size = 1K\nmax-entries = 5\nprimary = yes\nno-keep = yes\nignore-app = FromFile\n");
  settings.commandLine = {{"max-size", "2K"}, {"ignore-app", "FromCommandLine"}, {"max-size", "3K"}};
  Options options;
  bool found = false;
  ASSERT_EQ(readSettings(settings, options, found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(options.maxSize, 3u << 10);
  EXPECT_EQ(options.maxEntries, 5);
  EXPECT_EQ(options.maxAge, 0);
  EXPECT_TRUE(options.primary);
  EXPECT_FALSE(options.keep);
  EXPECT_EQ(options.ignoreApps, (std::vector<std::string>{"FromFile", "FromCommandLine"}));
  // A flag on the command line is true, over the file's false.
  write("primary = off\n");
  settings.commandLine = {{"primary", "true"}};
  ASSERT_EQ(readSettings(settings, options, found), "");
  EXPECT_TRUE(options.primary);
  EXPECT_EQ(options.maxEntries, 0);
  // Without a file the defaults and the command line stand.
  std::filesystem::remove(settings.path);
  ASSERT_EQ(readSettings(settings, options, found), "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(options.primary);
  write("max-age = 7\nprimary = whenever\n");
  EXPECT_EQ(readSettings(settings, options, found),
            settings.path + ":2: --primary needs true or false (or yes or no, on or off)");
}

TEST_F(SettingsFile, WhatIsNoSmallRegularFileIsRefused) {
  std::filesystem::create_directory(settings.path);
  Options options;
  bool found = false;
  EXPECT_EQ(readSettings(settings, options, found), settings.path + ": not a regular file");
  std::filesystem::remove(settings.path);
  // A FIFO without a writer: opening it must not wait for one.
  ASSERT_EQ(mkfifo(settings.path.c_str(), 0600), 0);
  EXPECT_EQ(readSettings(settings, options, found), settings.path + ": not a regular file");
  std::filesystem::remove(settings.path);
  write(std::string(kMostSettingsBytes, '\n'));
  EXPECT_EQ(readSettings(settings, options, found), "");
  write(std::string(kMostSettingsBytes + 1, '\n'));
  EXPECT_EQ(readSettings(settings, options, found), settings.path + ": larger than 64 KiB");
  settings.path = root + "/file/recorder.conf";
  std::ofstream(root + "/file") << "";
  EXPECT_EQ(readSettings(settings, options, found), settings.path + ": cannot open it: Not a directory");
}

TEST_F(SettingsFile, OptionsReadAgainDuringAReadComeIntoForceWhenItEnds) {
  Recorder recorder;
  recorder.settings = settings;
  recorder.settings.commandLine = {{"max-entries", "9"}};
  recorder.options.maxEntries = 9;
  // As after the removal by age at start: the next is a day away.
  recorder.expiry.next = Clock::now() + std::chrono::hours(24);
  write("max-size = 1K\nmax-age = 30\n");
  const std::string path = recorder.settings.path;
  {
    const SelectionRead read(recorder);
    EXPECT_EQ(reloadSettings(recorder), "read the settings again from " + path + "; changed: max-size, max-age");
    EXPECT_EQ(recorder.options.maxSize, Options().maxSize);
    EXPECT_EQ(recorder.options.maxAge, 0);
    // A second SIGHUP during the same read: the newest file wins, and its line names what changes
    // from the options that were to come.
    write("max-size = 2K\nmax-age = 30\n");
    EXPECT_EQ(reloadSettings(recorder), "read the settings again from " + path + "; changed: max-size");
    EXPECT_EQ(recorder.options.maxSize, Options().maxSize);
  }
  EXPECT_EQ(recorder.options.maxSize, 2u << 10);
  EXPECT_EQ(recorder.options.maxEntries, 9);
  EXPECT_EQ(recorder.options.maxAge, 30);
  // The new --max-age removes the older entries at once.
  EXPECT_LE(recorder.expiry.next, Clock::now());
  // Between reads they come into force at once; a bad file changes nothing.
  write("max-size = 3K\nno-keep = on\nignore-app = Secret Keeper\n");
  recorder.keeper.newest = Newest{1, "row", std::nullopt, {}};
  EXPECT_EQ(reloadSettings(recorder),
            "read the settings again from " + path + "; changed: max-size, max-age, no-keep, ignore-app");
  EXPECT_EQ(recorder.options.maxSize, 3u << 10);
  EXPECT_FALSE(recorder.options.keep);
  // The newest entry stays known, to be put back once keeping is on again.
  EXPECT_TRUE(recorder.keeper.newest);
  write("max-size = 4K\nno-keep = off\nmax-entries = 0\n");
  EXPECT_EQ(reloadSettings(recorder),
            path + ":3: --max-entries needs a positive number; the settings in force stay");
  EXPECT_EQ(recorder.options.maxSize, 3u << 10);
  EXPECT_FALSE(recorder.options.keep);
  EXPECT_EQ(reloadSettings(recorder), path + ":3: --max-entries needs a positive number; the settings in force stay");
  std::filesystem::remove(path);
  EXPECT_EQ(reloadSettings(recorder),
            "read the settings again: there is no " + path + "; changed: max-size, no-keep, ignore-app");
  EXPECT_TRUE(recorder.options.keep);
  EXPECT_EQ(reloadSettings(recorder), "read the settings again: there is no " + path + "; nothing changed");
  recorder.settings.path = "";
  EXPECT_EQ(reloadSettings(recorder), "read the settings again: there is no settings file, with neither "
                                      "XDG_CONFIG_HOME nor HOME an absolute path; nothing changed");
}

TEST(SettingsPath, IsInTheConfigHomeOrElseInHome) {
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";
  struct Case {
    const char* config;  // null: unset
    const char* home;
    std::string path;
  };
  const Case cases[] = {{"/etc/x", "/home/u", "/etc/x/quillo/recorder.conf"},
                        {nullptr, "/home/u", "/home/u/.config/quillo/recorder.conf"},
                        {"", "/home/u", "/home/u/.config/quillo/recorder.conf"},
                        {"relative", "/home/u", "/home/u/.config/quillo/recorder.conf"},
                        {"relative", "also/relative", ""},
                        {nullptr, nullptr, ""}};
  for (const Case& c : cases) {
    c.config ? setenv("XDG_CONFIG_HOME", c.config, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(settingsPath(), c.path) << (c.config ? c.config : "(unset)");
  }
  savedConfig ? setenv("XDG_CONFIG_HOME", config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
