// Shared fixture for end-to-end tests: a temporary data directory holding a real history
// database, and a runner for the built binary.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

// Polls `done` every 20 ms until it holds or `seconds` pass; true when it held.
template <class Condition>
bool eventually(Condition done, int seconds = 10) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An RTF form with a NUL byte in it, which every path must carry through whole.
inline const std::string rtfWithNul = std::string("{\\rtf1\\ansi \0\\b bold\\b0}", 24);

// PATH=, this process's PATH or a plain default: the one variable peers need besides the display's.
std::string pathVariable();

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// What one run of the binary gave back.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// One row of the items table; unset columns are NULL.
struct Row {
  std::optional<std::string> id = {};
  std::optional<std::string> text = {};
  std::optional<double> date = {};
  std::optional<std::string> appName = {};
  std::optional<std::string> bundleID = {};
  std::optional<std::string> rtf = {};  // stored as a BLOB
  std::optional<std::string> html = {};
};

// Expects a failure: status 1, exactly `message` and a line feed on standard error, nothing on
// standard output.
inline void expectFailure(const Outcome& run, const std::string& message) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");
}

// `strings` as the null-terminated array of C strings that exec and posix_spawn take; it points
// into `strings`, which must outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& strings);

// Starts `binary` with `args` and exactly `environment`, its descriptors set up by `actions`
// (destroyed here); returns its PID, or -1 after failing the test.
pid_t spawnProgram(const std::string& binary, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, posix_spawn_file_actions_t& actions);

// Runs `binary` with `args`, `input` on standard input and exactly `environment`.
Outcome runProgram(const std::string& binary, const std::vector<std::string>& args, std::string_view input,
               const std::vector<std::string>& environment);

// Runs `binary` with `args` and exactly `environment`, its standard output on a terminal (a
// pseudo-terminal in raw mode, so that bytes arrive as written) and its standard error on a pipe.
Outcome runOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment);

// True in a build with AddressSanitizer, which needs more address space than a memory limit allows.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// True when QUILLO_TEST_BUILD=gnustep asks the end-to-end tests to run quillo-cli-gnustep, the
// macOS files built against GNUstep, instead of the native build.
bool testingGnustep();

// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

// Whether `pid` has `path` open and sleeps: SQLite's busy handler sleeping out a lock on it.
bool waitsForLock(pid_t pid, const std::string& path);

// The quillo-cli binary under test.
const std::string& cliBinary();

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates Quillo/history.sqlite with the items table and an index on date.
  void createHistory();
  // Inserts a row; text_lc and appName_lc are filled by SQLite's lower() for ASCII fixtures
  // unless `lowercased` is false.
  void insert(const Row& row, bool lowercased = true);
  // Runs one SQL statement (or several) on the history database and fails the test on error.
  void exec(const std::string& sql);
  // Reads a single text value (NULL as "<null>") from a query on the history database.
  std::string queryText(const std::string& sql);

  // Makes the tool look for Quillo/history.sqlite below a directory in `base`: XDG_DATA_HOME is
  // `base` for the native build; for the GNUstep build `base` is GNUstep's user Library (set in
  // the GNUstep configuration file the tool is given), whose ApplicationSupport holds it.
  void setDataHome(const std::string& base);

  // The environment the tool runs with: HOME and XDG_DATA_HOME in the temporary directory, TZ=UTC
  // and PATH, then `extra` ("NAME=value" replaces the default of that name, a bare "NAME" removes
  // it). For the GNUstep build also its configuration file, its message ports in the temporary
  // directory (TEMP) and GNUSTEP_TZ set to TZ, since GNUstep reads no TZ.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {});

  // Runs the quillo-cli under test with environment(extra).
  Outcome run(const std::vector<std::string>& args, std::string_view input = {},
          const std::vector<std::string>& extra = {});
  // Runs the quillo-cli under test as a user who may read the history but not write it (root
  // writes any file, so as root it runs as nobody).
  Outcome runReadOnly(const std::vector<std::string>& args, std::string_view input = {});

  std::string root;      // the temporary directory, also HOME
  std::string dataHome;  // the directory that holds Quillo/history.sqlite
  std::string dbPath;    // dataHome + "/Quillo/history.sqlite"
};
