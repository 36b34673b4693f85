// Installing this build tree into a scratch root, and listing what is there.
#include "tests/installed.h"

#include <algorithm>
#include <filesystem>

const std::vector<std::string> kInstalledFiles = {
    "bin/quillo-cli",
    "bin/quillo-recorder",
    "lib/quillo-cli/modules/quillo-cli-clipboard.so",
    "lib/systemd/user/quillo-recorder.service",
    "share/applications/quillo-recorder.desktop",
    "share/bash-completion/completions/quillo-cli",
    "share/bash-completion/completions/quillo-recorder",
    "share/doc/quillo-cli/changelog.gz",
    "share/doc/quillo-cli/copyright",
    "share/fish/vendor_completions.d/quillo-cli.fish",
    "share/fish/vendor_completions.d/quillo-recorder.fish",
    "share/man/man1/quillo-cli.1.gz",
    "share/man/man1/quillo-recorder.1.gz",
    "share/zsh/site-functions/_quillo-cli",
    "share/zsh/site-functions/_quillo-recorder",
};

const std::vector<std::string> kInstalledSystemFiles = {
    "etc/xdg/autostart/quillo-recorder.desktop",
};

void installTo(const std::string& root, const std::string& prefix) {
  const Outcome install = runProgram(QUILLO_CMAKE, {"--install", QUILLO_BUILD_DIR, "--prefix", prefix},
                                     {}, {"DESTDIR=" + root, "PATH=/usr/bin:/bin"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
}

std::vector<std::string> filesBelow(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), directory).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}
