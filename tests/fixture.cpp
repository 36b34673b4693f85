// Shared fixture for end-to-end tests.
#include "tests/fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& string : strings) pointers.push_back(const_cast<char*>(string.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawnProgram(const std::string& binary, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, posix_spawn_file_actions_t& actions) {
  std::vector<std::string> command{binary};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv = cStrings(command), envp = cStrings(environment);
  pid_t pid;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) return pid;
  ADD_FAILURE() << "cannot start " << binary;
  return -1;
}

Outcome runProgram(const std::string& binary, const std::vector<std::string>& args, std::string_view input,
               const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  // Close-on-exec, so that a program started from another thread at the same moment does not
  // inherit these ends and hold a pipe open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) ADD_FAILURE() << "pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const pid_t pid = spawnProgram(binary, args, environment, actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome result;
  if (pid < 0) return result;

  // Feed standard input and drain both outputs together, so that no pipe fills up and stalls.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  char buffer[1 << 16];
  while (outOpen || errOpen) {
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
    poll(fds, inFd >= 0 ? 3 : 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string pathVariable() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

bool testingGnustep() {
  const char* build = std::getenv("QUILLO_TEST_BUILD");
  return build && std::string_view(build) == "gnustep";
}

const std::string& cliBinary() {
  static const std::string binary = testingGnustep() ? QUILLO_GNUSTEP_BINARY : QUILLO_CLI_BINARY;
  if (binary.empty()) ADD_FAILURE() << "QUILLO_TEST_BUILD=gnustep, but this build has no quillo-cli-gnustep";
  return binary;
}

void HistoryTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillo-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root = pattern;
  setDataHome(testingGnustep() ? root + "/Library" : root + "/data");
}

void HistoryTest::setDataHome(const std::string& base) {
  if (!testingGnustep()) {
    dataHome = base;
  } else {
    // GNUstep finds its directories in this file, not below $HOME: the user's Library, and the
    // defaults kept in the temporary directory too.
    std::ofstream(root + "/GNUstep.conf") << "GNUSTEP_USER_DIR_LIBRARY=\"" << base << "\"\n"
                                          << "GNUSTEP_USER_DEFAULTS_DIR=\"" << root << "/Defaults\"\n";
    dataHome = base + "/ApplicationSupport";
  }
  dbPath = dataHome + "/Quillo/history.sqlite";
}

void HistoryTest::TearDown() {
  std::error_code ignored;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(root, ignored);
}

void HistoryTest::createHistory() {
  exec("CREATE TABLE items(id TEXT PRIMARY KEY, text, text_lc, date REAL, appName, appName_lc, bundleID, "
       "rtf BLOB, html); CREATE INDEX items_date ON items(date);");
}

void HistoryTest::exec(const std::string& sql) {
  std::filesystem::create_directories(dataHome + "/Quillo");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string HistoryTest::queryText(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::string value = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
  } else if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    value = text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, 0))) : "<null>";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

void HistoryTest::insert(const Row& row, bool lowercased) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const char* sql = lowercased
      ? "INSERT INTO items(id, text, text_lc, date, appName, appName_lc, bundleID, rtf, html) "
        "VALUES(?1, ?2, lower(?2), ?3, ?4, lower(?4), ?5, ?6, ?7)"
      : "INSERT INTO items(id, text, date, appName, bundleID, rtf, html) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  static int counter = 0;
  const std::string id = row.id.value_or("row-" + std::to_string(++counter));
  sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  auto bindText = [&](int index, const std::optional<std::string>& value) {
    if (value) sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  };
  bindText(2, row.text);
  if (row.date) sqlite3_bind_double(statement, 3, *row.date);
  bindText(4, row.appName);
  bindText(5, row.bundleID);
  if (row.rtf) sqlite3_bind_blob(statement, 6, row.rtf->data(), static_cast<int>(row.rtf->size()), SQLITE_TRANSIENT);
  bindText(7, row.html);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

Outcome runOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
  Outcome result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int err[2];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return result;
  }
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode;
  tcgetattr(terminal, &mode);
  cfmakeraw(&mode);
  tcsetattr(terminal, TCSANOW, &mode);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, terminal, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const pid_t pid = spawnProgram(binary, args, environment, actions);
  close(terminal);
  close(err[1]);
  if (pid < 0) {
    close(master);
    close(err[0]);
    return result;
  }
  // The terminal reads end with EIO once the program has closed its side.
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<size_t>(n));
  close(master);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Outcome HistoryTest::runReadOnly(const std::vector<std::string>& args, std::string_view input) {
  namespace fs = std::filesystem;
  for (const std::string& directory : {root, dataHome, dataHome + "/Quillo"}) fs::permissions(directory, fs::perms::all);
  fs::permissions(dbPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (geteuid() != 0) return run(args, input);
  std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", cliBinary()};
  command.insert(command.end(), args.begin(), args.end());
  return runProgram("/usr/bin/setpriv", command, input, environment());
}

std::vector<std::string> HistoryTest::environment(const std::vector<std::string>& extra) {
  std::vector<std::string> variables = {"HOME=" + root, "XDG_DATA_HOME=" + dataHome, "TZ=UTC"};
  if (const char* path = std::getenv("PATH")) variables.push_back(std::string("PATH=") + path);
  if (testingGnustep()) {
    // TEMP is private to the test (mode 0700), so its pasteboard server is its own.
    variables.push_back("GNUSTEP_CONFIG_FILE=" + root + "/GNUstep.conf");
    variables.push_back("TEMP=" + root);
  }
  auto set = [&variables](const std::string& variable) {
    // "NAME=value" sets NAME; a bare "NAME" removes it.
    const size_t equals = variable.find('=');
    const std::string name = (equals == std::string::npos ? variable : variable.substr(0, equals)) + "=";
    std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
    if (equals != std::string::npos) variables.push_back(variable);
  };
  for (const std::string& variable : extra) set(variable);
  if (testingGnustep()) {
    const auto zone = std::find_if(variables.begin(), variables.end(), [](const std::string& v) { return v.starts_with("TZ="); });
    if (zone != variables.end()) set("GNUSTEP_TZ=" + zone->substr(3));
  }
  return variables;
}

Outcome HistoryTest::run(const std::vector<std::string>& args, std::string_view input,
                     const std::vector<std::string>& extra) {
  return runProgram(cliBinary(), args, input, environment(extra));
}

bool waitsForLock(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  bool open = false;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code unreadable;
    open = open || std::filesystem::read_symlink(fd.path(), unreadable) == path;
  }
  std::istringstream call(readFile(proc + "/syscall"));
  long number = -1;
  call >> number;
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return open;
#endif
  return open && number == SYS_clock_nanosleep;
}
