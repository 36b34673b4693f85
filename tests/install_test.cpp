// End-to-end: `cmake --install`, the manual page and the Debian package built from this tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/fixture.h"
#include "tests/installed.h"

namespace {

const std::vector<std::string> kSystemEnvironment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};

// Runs a system tool with no more than the system's environment.
Outcome tool(const std::string& program, const std::vector<std::string>& args) {
  return runProgram(program, args, {}, kSystemEnvironment);
}

// The usage text as the built binary prints it.
std::string usage() { return runProgram(QUILLO_CLI_BINARY, {"--help"}, {}, {}).out; }

class InstallTest : public HistoryTest {};

TEST_F(InstallTest, PutsEachFileWhereItsUserLooksUnderAnyPrefix) {
  int stage = 0;
  for (const std::string prefix : {"/usr", "/usr/local", "/opt/quillo"}) {
    SCOPED_TRACE(prefix);
    const std::string destdir = root + "/stage" + std::to_string(++stage);
    installTo(destdir, prefix);
    // Everything lands below DESTDIR + prefix, and nothing else is installed (no test binary,
    // no static library).
    EXPECT_EQ(filesBelow(destdir + prefix), kInstalledFiles);
    for (const std::string& file : kInstalledSystemFiles) EXPECT_TRUE(std::filesystem::exists(destdir + "/" + file)) << file;
    EXPECT_EQ(filesBelow(destdir).size(), kInstalledFiles.size() + kInstalledSystemFiles.size());
    const Outcome help = runProgram(destdir + prefix + "/bin/quillo-cli", {"--help"}, {}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage());
    EXPECT_EQ(runProgram(destdir + prefix + "/bin/quillo-recorder", {"--help"}, {}, {}).status, 0);
  }
}

TEST_F(InstallTest, ABuildByHandNeedsNoTestLibrariesAndKeepsWarningsWarnings) {
  // The README's "cmake -S . -B build": it configures where GoogleTest and RapidJSON are missing,
  // and a newer compiler's new warnings do not stop it.
  const Outcome configure =
      tool(QUILLO_CMAKE, {"-S", QUILLO_SOURCE_DIR, "-B", root + "/build", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                          "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_RapidJSON=ON"});
  ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
  std::ifstream commands(root + "/build/compile_commands.json");
  const std::string text((std::istreambuf_iterator<char>(commands)), {});
  EXPECT_NE(text.find("quillo_cli/main.cpp"), std::string::npos);
  EXPECT_EQ(text.find("-Werror"), std::string::npos);
}

// The pages are installed compressed, byte for byte the ones in man/, which are lint clean.
TEST_F(InstallTest, ManualPageIsLintClean) {
  installTo(root, "/usr");
  for (const std::string name : {"quillo-cli.1", "quillo-recorder.1"}) {
    const std::string page = std::string(QUILLO_SOURCE_DIR) + "/man/" + name;
    EXPECT_EQ(tool("/bin/gzip", {"-dc", root + "/usr/share/man/man1/" + name + ".gz"}).out, readFile(page)) << name;
    const Outcome mandoc = tool("/usr/bin/mandoc", {"-T", "lint", "-W", "all", page});
    EXPECT_EQ(mandoc.status, 0) << name << mandoc.out << mandoc.err;
    EXPECT_EQ(mandoc.out + mandoc.err, "") << name;
    // Clean on a terminal that shows only ASCII too.
    for (const char* device : {"utf8", "ascii"}) {
      const Outcome groff = tool("/usr/bin/groff", {"-w", "all", "-man", "-T", device, "-z", page});
      EXPECT_EQ(groff.status, 0) << name << " " << device;
      EXPECT_EQ(groff.err, "") << name << " " << device;
    }
  }
}

// The recorder's service files start the program that the install put on the PATH; a restart of
// the service ends the recorder alone, not the server that keeps the clipboard; a reload is SIGHUP.
TEST_F(InstallTest, ServiceFilesStartTheInstalledRecorder) {
  installTo(root, "/usr");
  const std::string unit = readFile(root + "/usr/lib/systemd/user/quillo-recorder.service");
  for (const std::string line : {"ExecStart=quillo-recorder\n", "ExecReload=kill -HUP $MAINPID\n",
                                 "Restart=on-failure\n", "KillMode=process\n",
                                 "WantedBy=graphical-session.target\n", "PartOf=graphical-session.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  const std::string entry = readFile(root + "/etc/xdg/autostart/quillo-recorder.desktop");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  for (const std::string line : {"Type=Application\n", "Exec=quillo-recorder\n", "X-GNOME-HiddenUnderSystemd=true\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::exists(root + "/usr/bin/quillo-recorder"));
  // KDE Plasma tells the active window to the program its entry runs by full path.
  const std::string plasma = readFile(root + "/usr/share/applications/quillo-recorder.desktop");
  for (const std::string line : {"Exec=/usr/bin/quillo-recorder\n", "NoDisplay=true\n",
                                 "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n"})
    EXPECT_NE(plasma.find(line), std::string::npos) << line;
}

TEST_F(InstallTest, ManFindsThePageByName) {
  installTo(root, "/usr");
  std::vector<std::string> environment = kSystemEnvironment;
  environment.insert(environment.end(), {"HOME=" + root, "MANWIDTH=80"});
  const Outcome man =
      runProgram("/usr/bin/man", {"-M", root + "/usr/share/man", "-P", "cat", "quillo-cli"}, {}, environment);
  EXPECT_EQ(man.status, 0) << man.err;
  EXPECT_NE(man.out.find("quillo-cli - Quillo's selection history from the terminal"), std::string::npos) << man.out;
}

// The page as `man` shows it, without the overstriking that marks bold and underlined text.
std::string renderedPage(const std::string& page) {
  const std::string rendered = tool("/usr/bin/mandoc", {"-T", "utf8", page}).out;
  std::string plain;
  for (char c : rendered) {
    if (c == '\b') {
      // In "X\bX" (bold) and "_\bX" (underline) only the character after the backspace stays.
      if (!plain.empty()) plain.pop_back();
      continue;
    }
    plain += c;
  }
  return plain;
}

// The lines of one section of a rendered page, up to the next heading.
std::string section(const std::string& page, const std::string& heading) {
  std::string body;
  bool inside = false;
  for (const std::string& line : lines(page)) {
    const bool isHeading = !line.empty() && line[0] != ' ';
    if (isHeading) inside = line == heading;
    else if (inside) body += line + "\n";
  }
  return body;
}

// Whether a section has an entry tagged `tag`: the tag alone on its line, or followed by its text
// or by another name of the same entry ("--help, -h").
bool hasEntry(const std::string& body, const std::string& tag) {
  for (const std::string& line : lines(body))
    if (line.rfind("       " + tag, 0) == 0 &&
        (line.size() == 7 + tag.size() || line[7 + tag.size()] == ' ' || line[7 + tag.size()] == ','))
      return true;
  return false;
}

TEST_F(InstallTest, ManualPageCoversEveryCommandOfTheUsageText) {
  installTo(root, "/usr");
  const std::string page = renderedPage(root + "/usr/share/man/man1/quillo-cli.1.gz");
  const std::string synopsis = section(page, "SYNOPSIS");
  const std::string commands = section(page, "COMMANDS");
  const std::string options = section(page, "OPTIONS");
  // The usage text lists each command as "  quillo-cli <name> ..." and its options in brackets.
  std::set<std::string> names;
  for (const std::string& line : lines(section(usage(), "USAGE"))) {
    std::istringstream words(line);
    std::string program, name;
    if (words >> program >> name && program == "quillo-cli") names.insert(name);
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    EXPECT_NE(synopsis.find("quillo-cli " + name), std::string::npos) << name;
    EXPECT_TRUE(hasEntry(commands, name)) << name;
  }
  for (const std::string option : {"-n", "--json"}) {
    ASSERT_NE(usage().find(option), std::string::npos);
    EXPECT_TRUE(hasEntry(options, option)) << option;
  }
}

TEST_F(InstallTest, RecordersManualPageCoversEveryCommandAndOptionOfItsUsageText) {
  installTo(root, "/usr");
  const std::string page = renderedPage(root + "/usr/share/man/man1/quillo-recorder.1.gz");
  const std::string synopsis = section(page, "SYNOPSIS");
  const std::string options = section(page, "OPTIONS");
  const std::string help = runProgram(QUILLO_RECORDER_BINARY, {"--help"}, {}, {}).out;
  // Read on a terminal of 80 columns.
  for (const std::string& line : lines(help)) EXPECT_LE(line.size(), 80u) << line;
  // The usage text lists each command as "  quillo-recorder <name> ...", and each option at the start of a line
  // of its OPTIONS.
  std::set<std::string> commands;
  for (const std::string& line : lines(section(help, "USAGE"))) {
    std::istringstream words(line);
    std::string program, name;
    if (words >> program >> name && program == "quillo-recorder" && name[0] != '[') commands.insert(name);
  }
  EXPECT_EQ(commands, (std::set<std::string>{"forget", "pause", "resume", "status"}));
  for (const std::string& name : commands) {
    EXPECT_NE(synopsis.find("quillo-recorder " + name), std::string::npos) << name;
    EXPECT_TRUE(hasEntry(page, name)) << name;
  }
  int listed = 0;
  for (const std::string& line : lines(section(help, "OPTIONS"))) {
    if (!line.starts_with("  --")) continue;
    const std::string option = line.substr(2, line.find(' ', 2) - 2);
    ++listed;
    EXPECT_TRUE(hasEntry(options, option)) << option;
    if (option != "--help") {
      EXPECT_NE(synopsis.find("[" + option), std::string::npos) << option;
    }
  }
  EXPECT_GE(listed, 7);
  for (const std::string heading : {"PRIVACY", "SIGNALS", "FILES"}) EXPECT_NE(section(page, heading), "") << heading;
}

TEST_F(InstallTest, ManualPageNamesTheEnvironmentTheToolReads) {
  installTo(root, "/usr");
  const std::string environment = section(renderedPage(root + "/usr/share/man/man1/quillo-cli.1.gz"), "ENVIRONMENT");
  for (const std::string variable : {"XDG_DATA_HOME", "HOME", "TZ", "DISPLAY", "WAYLAND_DISPLAY"})
    EXPECT_TRUE(hasEntry(environment, variable)) << variable << "\n" << environment;
}

// The package's field `name`, from `dpkg-deb -f`.
std::string field(const std::string& package, const std::string& name) {
  std::string value = tool("/usr/bin/dpkg-deb", {"-f", package, name}).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The package names in a Depends field, without versions.
std::set<std::string> dependencyNames(const std::string& depends) {
  std::set<std::string> names;
  std::istringstream stream(depends);
  for (std::string item; std::getline(stream, item, ',');) {
    std::istringstream words(item);
    std::string name;
    if (words >> name) names.insert(name);
  }
  return names;
}

// The Debian package that ships the shared library at `path` (as the dynamic loader found it).
// The lookup goes by its directory and name, since the loader may reach /usr/lib through /lib.
std::string packageOf(const std::string& path) {
  const std::filesystem::path library(path);
  const std::string pattern = "*/" + library.parent_path().filename().string() + "/" + library.filename().string();
  const std::string owner = tool("/usr/bin/dpkg", {"-S", pattern}).out;
  return owner.substr(0, owner.find_first_of(":,"));
}

// Where the dynamic loader finds each shared library that `binary` needs, from ldd.
std::map<std::string, std::string> loadedLibraries(const std::string& binary) {
  std::map<std::string, std::string> paths;
  for (const std::string& line : lines(tool("/usr/bin/ldd", {binary}).out)) {
    std::istringstream words(line);
    std::string soname, arrow, path;
    if (!(words >> soname)) continue;
    if (soname.starts_with("/")) paths[std::filesystem::path(soname).filename().string()] = soname;  // the loader
    else if (words >> arrow >> path && arrow == "=>") paths[soname] = path;
  }
  return paths;
}

TEST_F(InstallTest, DebianPackageUnpacksToAWorkingToolThatDependsOnItsLibraries) {
  const std::string output = root + "/package";
  // For a Makefile tree CPack first runs `make preinstall`, which would rebuild anything stale
  // while these tests run; this tree is built, so naming a generator without that step makes
  // CPack install straight from it.
  const Outcome cpack = runProgram(QUILLO_CPACK,
                                   {"-G", "DEB", "--config", QUILLO_BUILD_DIR "/CPackConfig.cmake", "-B", output,
                                    "-D", "CPACK_CMAKE_GENERATOR=Ninja"},
                                   {}, kSystemEnvironment);
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  std::string package;
  for (const auto& entry : std::filesystem::directory_iterator(output))
    if (entry.path().extension() == ".deb") package = entry.path().string();
  ASSERT_NE(package, "") << cpack.out;
  EXPECT_EQ(field(package, "Package"), "quillo-cli");
  // Debian's own checker finds nothing to warn of, let alone an error.
  if (std::filesystem::exists("/usr/bin/lintian")) {
    const Outcome lintian = tool("/usr/bin/lintian", {"--fail-on", "error,warning", "--no-tag-display-limit", package});
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out, "") << lintian.err;
  }
  // The modules are private, below a directory the dynamic linker never reads: no ldconfig.
  const std::string control = tool("/usr/bin/dpkg-deb", {"-I", package}).out;
  for (const char* script : {"postinst", "postrm", "preinst", "prerm"})
    EXPECT_EQ(control.find(script), std::string::npos) << script << "\n" << control;

  const std::string unpacked = root + "/unpacked";
  ASSERT_EQ(tool("/usr/bin/dpkg", {"-x", package, unpacked}).status, 0);
  EXPECT_EQ(filesBelow(unpacked + "/usr"), kInstalledFiles);
  for (const std::string& file : kInstalledSystemFiles) EXPECT_TRUE(std::filesystem::exists(unpacked + "/" + file)) << file;
  EXPECT_EQ(filesBelow(unpacked).size(), kInstalledFiles.size() + kInstalledSystemFiles.size());
  EXPECT_EQ(tool("/usr/bin/dpkg-deb", {"-I", package, "conffiles"}).out, "/etc/xdg/autostart/quillo-recorder.desktop\n");
  const std::string binary = unpacked + "/usr/bin/quillo-cli";
  const Outcome help = runProgram(binary, {"--help"}, {}, {});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out, usage());

  // Every shared library the binary and its clipboard module need comes from a package that
  // Depends names.
  const std::set<std::string> depends = dependencyNames(field(package, "Depends"));
  int needed = 0;
  for (const std::string& object : {binary, unpacked + "/usr/lib/quillo-cli/modules/quillo-cli-clipboard.so",
                                     unpacked + "/usr/bin/quillo-recorder"}) {
    const std::map<std::string, std::string> loaded = loadedLibraries(object);
    for (const std::string& line : lines(tool("/usr/bin/readelf", {"-d", "-W", object}).out)) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      const size_t start = line.find('[') + 1;
      const std::string soname = line.substr(start, line.find(']') - start);
      ++needed;
      ASSERT_TRUE(loaded.count(soname)) << soname;
      const std::string owner = packageOf(loaded.at(soname));
      EXPECT_TRUE(depends.count(owner)) << object << ": " << soname << " comes from " << owner
                                        << ", which is not in Depends: " << field(package, "Depends");
    }
  }
  EXPECT_GT(needed, 0);
}

}  // namespace
