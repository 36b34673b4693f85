// The project installed from the build tree these tests belong to, into a scratch root.
#pragma once

#include <string>
#include <vector>

#include "tests/fixture.h"

// The files every installation holds, relative to its prefix.
extern const std::vector<std::string> kInstalledFiles;

// The files installed where their users look whatever the prefix (the recorder's autostart
// entry), relative to the root.
extern const std::vector<std::string> kInstalledSystemFiles;

// Runs `cmake --install` on this build tree with `prefix` below DESTDIR `root`, so the files land
// in `root` + `prefix`; fails the test when the install does not succeed.
void installTo(const std::string& root, const std::string& prefix);

// The regular files below `directory`, relative to it and sorted.
std::vector<std::string> filesBelow(const std::string& directory);
