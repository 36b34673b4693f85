// The recorder's end-to-end fixture: a display server of the test's own (Xvfb, headless sway, KWin
// or headless mutter), the recorder started on it with its log in a file, clipboard owners, and the
// history read back.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/display.h"
#include "tests/fixture.h"

// How long a copy may take to be recorded, and an ended owner's entry to come back: a sanitizer
// build runs several times slower.
constexpr int kRecordSeconds = QUILLO_SANITIZED ? 12 : 3;
// Copies a second apart, as a user makes them: a pace that tests keep as the case they test, not a
// wait for something to happen.
constexpr auto kCopyPace = std::chrono::seconds(1);

inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

inline std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) text += {digits[c >> 4], digits[c & 15]};
  return text;
}

class RecorderTest : public DisplayTest {
 protected:
  std::vector<std::string> neededPrograms() const override {
    std::vector<std::string> programs = DisplayTest::neededPrograms();
    if (!x11()) programs.push_back("wl-copy");
    return programs;
  }

  void prepareDisplay() override {
    if (kwin()) {
      // KWin lets a client use its window list when a desktop entry runs that very program.
      std::filesystem::create_directories(dataHome + "/applications");
      std::ofstream(dataHome + "/applications/quillo-recorder.desktop")
          << "[Desktop Entry]\nType=Application\nName=Quillo Recorder\nExec=" << QUILLO_RECORDER_BINARY
          << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n";
    }
  }

  // Clients read the clipboard with the recorder's environment.
  std::vector<std::string> readerEnvironment() override { return environment(); }

  void TearDown() override {
    // Every run ends cleanly on SIGTERM, and a sanitizer build would have said so in the log.
    if (recorder > 0) {
      EXPECT_EQ(stopRecorder(), 0) << log();
    }
    if (!logPath.empty()) {
      EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
      EXPECT_EQ(log().find("runtime error"), std::string::npos) << log();
    }
    stopProcess(recorder);
    // The servers that kept the clipboard, orphans of the recorder, are the test's own by now.
    for (pid_t server : keptServers()) stopProcess(server);
    for (pid_t peer : peers) stopProcess(peer);
    DisplayTest::TearDown();
  }

  // The servers that keep the clipboard after its owner went away: forks of the recorder, or the
  // test's own once the recorder has ended.
  std::vector<pid_t> keptServers() {
    std::vector<pid_t> servers = runningChildren("quillo-recorder", {getpid(), recorder});
    std::erase(servers, recorder);
    return servers;
  }

  // The recorder's and the clients' environment: this display only, the test's data directory and,
  // on X11, a runtime directory of the test's own (sway's holds the Wayland socket).
  // `changed` ("NAME=value") replace the variables of the same name.
  std::vector<std::string> environment(const std::vector<std::string>& changed = {}) {
    std::vector<std::string> variables = display.environment;
    variables.insert(variables.end(), {pathVariable(), "HOME=" + root, "XDG_DATA_HOME=" + dataHome});
    if (display.runtimeDir.empty()) {
      mkdir((root + "/runtime").c_str(), 0700);
      variables.push_back("XDG_RUNTIME_DIR=" + root + "/runtime");
    }
    for (const std::string& change : changed) {
      const std::string name = change.substr(0, change.find('=') + 1);
      std::erase_if(variables, [&](const std::string& variable) { return variable.starts_with(name); });
      variables.push_back(change);
    }
    return variables;
  }

  // Starts the recorder, its standard error in a file, and waits until it watches the display.
  // `limits` are shell commands run before it (ulimit).
  // `changed` replace variables of its environment.
  void startRecorder(const std::vector<std::string>& args = {}, const std::string& limits = "",
                     const std::vector<std::string>& changed = {}) {
    logPath = root + "/recorder.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> command = {QUILLO_RECORDER_BINARY};
    if (!limits.empty()) command = {"/bin/sh", "-c", limits + "; exec \"$0\" \"$@\"", QUILLO_RECORDER_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    const std::vector<std::string> variables = environment(changed);
    std::vector<char*> argv = cStrings(command), envp = cStrings(variables);
    // Counted before the start: a recorder may say it records before this process looks.
    const size_t started = occurrences(log(), "recording ");
    ASSERT_EQ(posix_spawn(&recorder, command[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "recording ") > started; })) << log();
  }

  // Waits up to `seconds` for the recorder to end and returns its exit status, or -1.
  int recorderStatus(int seconds = 10) {
    int status = 0;
    if (!eventually([&] { return waitpid(recorder, &status, WNOHANG) == recorder; }, seconds)) return -1;
    recorder = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Ends the recorder with SIGTERM and returns its exit status.
  int stopRecorder() {
    kill(recorder, SIGTERM);
    return recorderStatus();
  }

  std::string log() { return readFile(logPath); }

  // Waits for the recorder to log `part` `count` times in all.
  void expectLogged(const std::string& part, size_t count = 1) {
    EXPECT_TRUE(eventually([&] { return occurrences(log(), part) >= count; })) << part << "\n" << log();
  }

  // One value of a query, waiting for the recorder's writes as the tool does (NULL as "<null>").
  std::string value(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string result = "<no row>";
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
      } else if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        result = sqlite3_column_type(statement, 0) == SQLITE_NULL
                     ? "<null>"
                     : std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
  }

  int rows() { return std::stoi(value("SELECT count(*) FROM items")); }

  void expectRows(int count) {
    EXPECT_TRUE(eventually([&] { return rows() == count; })) << rows() << " rows\n" << log();
  }

  std::string newest(const std::string& column) {
    return value("SELECT " + column + " FROM items ORDER BY date DESC LIMIT 1");
  }

  std::string writeTemp(const std::string& bytes) {
    const std::string path = root + "/form" + std::to_string(++files);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Puts text on the clipboard (or primary selection) with xclip or wl-copy, which stay in the
  // foreground so that they can be stopped by their PID.
  void copyText(const std::string& text, bool primary = false, const std::string& type = "") {
    std::vector<std::string> args;
    if (x11()) {
      args = {"-quiet", "-selection", primary ? "primary" : "clipboard"};
      if (!type.empty()) args.insert(args.end(), {"-t", type});
      args.insert(args.end(), {"-i", writeTemp(text)});
    } else {
      args = {"--foreground"};
      if (primary) args.push_back("--primary");
      if (!type.empty()) args.insert(args.end(), {"-t", type});
      args.insert(args.end(), {"--", text});
    }
    peers.push_back(startProgram(findProgram(x11() ? "xclip" : "wl-copy"), args, environment(), -1));
  }

  // Runs `program` (test_owner, or a shell that ends in it) with `args` and `variables`, and
  // returns once it says it owns its selection.
  void startOwner(const std::vector<std::string>& args, const std::string& program = QUILLO_TEST_OWNER,
                  const std::vector<std::string>& variables = {}) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    peers.push_back(startProgram(program, args, variables.empty() ? environment() : variables, ready[1]));
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
  }

  // Runs test_owner in `mode` with its forms, and returns once it owns the clipboard.
  void own(const std::string& mode, const std::vector<std::pair<std::string, std::string>>& forms = {}) {
    std::vector<std::string> args = {mode};
    for (const auto& [type, bytes] : forms) args.insert(args.end(), {type, writeTemp(bytes)});
    startOwner(args);
  }

  // Ends the newest owner at once, as a crash would. An owner that handed its clipboard over may
  // have ended already.
  void killOwner() {
    ASSERT_FALSE(peers.empty());
    kill(peers.back(), SIGKILL);
    waitpid(peers.back(), nullptr, 0);
    peers.pop_back();
  }

  // Waits for `text` to be the newest entry; a sanitizer build runs several times slower.
  void expectRecorded(const std::string& text, int seconds = kRecordSeconds) {
    EXPECT_TRUE(eventually([&] { return newest("text") == text; }, seconds)) << text << "\n" << log();
  }

  Outcome tool(const std::vector<std::string>& args) { return run(args, {}, onlyThisDisplay()); }

  pid_t recorder = -1;
  std::vector<pid_t> peers;
  std::string logPath;
  int files = 0;
};

