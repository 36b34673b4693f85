// From a window's application id, or a selection owner's process and window, to its desktop entry,
// against applications directories of the test's own; and the names an application goes by.
#include "quillo_recorder/source_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

class SourceOfAppId : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / "quillo-apps-XXXXXX";
    std::string pattern = root.string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", ((root / "system").string() + ":relative/ignored").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root);
  }
  void entry(const std::string& where, const std::string& file, const std::string& text) {
    std::filesystem::create_directories(root / where / "applications");
    std::ofstream(root / where / "applications" / file) << text;
  }

  std::filesystem::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(SourceOfAppId, FindsTheDesktopEntryOfAnApplicationId) {
  const std::string head = "[Desktop Entry]\nType=Application\n";
  // The localized names come first and the actions after: neither is the entry's Name.
  entry("home", "org.example.Editor.desktop",
        head + "Name[de]=Bearbeiter\nName = Editor \nStartupWMClass=editor-window\n"
               "[Desktop Action new]\nName=New Window\n");
  entry("system", "firefox-esr.desktop", head + "Name=Firefox ESR\nStartupWMClass=Firefox-esr\n");
  entry("system", "helper.desktop", head + "Name=Helper\nNoDisplay=true\n");
  // Found by its window class: the entry shown in menus before a NoDisplay one of the same class.
  entry("system", "aaa-settings.desktop", head + "Name=Foo Settings\nNoDisplay=true\nStartupWMClass=FooBar\n");
  entry("system", "foo.desktop", head + "Name=Foo\nStartupWMClass=FooBar\n");
  entry("system", "only-hidden.desktop", head + "Name=Bar Tool\nNoDisplay=true\nStartupWMClass=bar-tool\n");
  // Deleted by the user's own copy: the system's entry of that id is gone too.
  entry("home", "deleted.desktop", head + "Name=Deleted\nHidden=true\n");
  entry("system", "deleted.desktop", head + "Name=Still There\n");
  entry("system", "nameless.desktop", head + "Exec=true\n");
  entry("system", "noentry.desktop", "[Desktop Action x]\nName=Not An Entry\n");
  std::filesystem::create_directories(root / "system" / "applications" / "fifo.desktop");  // a directory
  ASSERT_EQ(mkfifo((root / "home" / "applications" / "blocking.desktop").c_str(), 0600), 0);
  std::ofstream(root / "system" / "applications" / "big.desktop")
      << head << std::string(100 << 10, '#') << "\nName=Past The Cap\n";

  const std::pair<std::string, std::string> cases[] = {
      {"org.example.Editor", "Editor|org.example.Editor"},
      {"editor-window", "Editor|org.example.Editor"},  // StartupWMClass, in the first directory
      {"Firefox-esr", "Firefox ESR|firefox-esr"},      // the id lowercased
      {"FIREFOX-ESR", "Firefox ESR|firefox-esr"},      // StartupWMClass, ignoring case
      {"helper", "Helper|helper"},                     // NoDisplay entries are still the application's
      {"foobar", "Foo|foo"},
      {"BAR-TOOL", "Bar Tool|only-hidden"},
      {"deleted", "deleted|deleted"},
      {"nameless", "nameless|nameless"},
      {"noentry", "noentry|noentry"},
      {"fifo", "fifo|fifo"},
      {"blocking", "blocking|blocking"},  // a FIFO named like an entry: nothing waits for a writer
      {"big", "big|big"},
      {"../applications/foo", "../applications/foo|../applications/foo"},
      {"unknown.app", "unknown.app|unknown.app"},
      {"", "|"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; ++pass) {  // the second from what the first looked up
    for (const auto& [appId, expected] : cases) {
      const SourceApp app = sourceOfAppId(appId);
      EXPECT_EQ(app.name + "|" + app.id, expected) << appId << " (pass " << pass + 1 << ")";
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A new entry is found once it is installed.
  entry("home", "unknown.app.desktop", head + "Name=Now Known\n");
  EXPECT_EQ(sourceOfAppId("unknown.app").name, "Now Known");
}

// The clues to a selection owner's application, in their order: its launcher's hint; the entry of
// its window's class, then instance, even where its process name has an entry (an interpreter's);
// the entry of its process name; that name. This process is the owner, its name quillo_tests.
TEST_F(SourceOfAppId, TriesTheWindowsClassBeforeTheProcessName) {
  const std::string head = "[Desktop Entry]\nType=Application\n";
  entry("system", "notes.desktop", head + "Name=Notes\nStartupWMClass=Notes-Window\n");
  entry("home", "org.example.Viewer.desktop", head + "Name=Viewer\n");
  entry("home", "quillo_tests.desktop", head + "Name=Test Runner\n");
  entry("home", "launched.desktop", head + "Name=Launched\n");
  struct Case {
    std::string instance, windowClass, expected;
  };
  const Case cases[] = {
      {"", "", "Test Runner|quillo_tests"},
      {"notes", "Notes-Window", "Notes|notes"},                         // by its StartupWMClass
      {"", "NOTES-WINDOW", "Notes|notes"},                              // ignoring case
      {"org.example.Viewer", "Unlisted", "Viewer|org.example.Viewer"},  // the instance when the class names none
      {"notes", "org.example.Viewer", "Viewer|org.example.Viewer"},     // the class before the instance
      {"unlisted", "Unlisted", "Test Runner|quillo_tests"},
  };
  for (const Case& c : cases) {
    const SelectionOwner owner = selectionOwner(getpid(), c.instance, c.windowClass);
    EXPECT_EQ(owner.app.name + "|" + owner.app.id, c.expected) << c.instance << " " << c.windowClass;
    EXPECT_EQ(owner.process, "quillo_tests");
    EXPECT_EQ(owner.kind, OwnerKind::application);
  }
  std::filesystem::remove(root / "home" / "applications" / "quillo_tests.desktop");
  const SourceApp bare = selectionOwner(getpid(), "unlisted", "Unlisted").app;
  EXPECT_EQ(bare.name + "|" + bare.id, "quillo_tests|quillo_tests");

  // The launcher's hint comes first; it names the process it started, in that process's environment.
  const std::string hint = "GIO_LAUNCHED_DESKTOP_FILE=" + (root / "home/applications/launched.desktop").string();
  const char* argv[] = {"sh", "-c", "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ exec sleep 30", nullptr};
  const char* envp[] = {hint.c_str(), "PATH=/usr/bin:/bin", nullptr};
  pid_t launched = 0;
  ASSERT_EQ(posix_spawn(&launched, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The kernel names the new program before it gives it its environment.
  const auto environment = [launched] {
    std::ifstream file("/proc/" + std::to_string(launched) + "/environ");
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  while (environment().find("GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(launched)) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const SourceApp hinted = selectionOwner(launched, "notes", "Notes-Window").app;
  EXPECT_EQ(hinted.name + "|" + hinted.id, "Launched|launched");
  kill(launched, SIGKILL);
  waitpid(launched, nullptr, 0);
}

// Each name of an application, whole and in any ASCII case; none of an unknown application.
TEST(GoesBy, EveryNameOfTheApplicationWholeInAnyCase) {
  AppClues clues;
  clues.app = {"Quillo Vault", "org.quillo.Vault"};
  clues.process = "quillo-vault";
  clues.instance = "vault";
  clues.windowClass = "Vault-Window";
  clues.appId = "org.quillo.VaultApp";
  clues.tool = "xclip";
  const std::pair<std::string, bool> cases[] = {
      {"Quillo Vault", true},
      {"QUILLO VAULT", true},
      {"org.quillo.vault", true},
      {"org.quillo.Vault.desktop", true},  // the desktop file's id as the file is named
      {"ORG.QUILLO.VAULT.DESKTOP", true},
      {"quillo-vault", true},
      {"VAULT", true},
      {"vault-window", true},
      {"org.quillo.VaultApp", true},
      {"xclip", true},
      {"Quillo", false},  // a part of a name is none
      {"Quillo Vault ", false},
      {"org.quillo", false},
      {"org.quillo.VaultApp.desktop", false},  // an app_id is not a desktop file's
      {".desktop", false},
      {"", false},
      {"quillo\xE2\x80\x90vault", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(goesBy(clues, name), expected) << name;
  // Nothing could be told: no name matches, the empty one neither.
  for (const std::string name : {"", "Clipboard", "cli.quillo.recorder"})
    EXPECT_FALSE(goesBy(AppClues{}, name)) << name;
  // Not-ASCII letters are not folded: "É" is not "é".
  AppClues accented;
  accented.app = {"\xC3\x89" "diteur", "editeur"};
  EXPECT_TRUE(goesBy(accented, "\xC3\x89" "DITEUR"));
  EXPECT_FALSE(goesBy(accented, "\xC3\xA9" "diteur"));
}

}  // namespace
