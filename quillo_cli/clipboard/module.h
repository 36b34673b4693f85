// Loading the clipboard module that only `copy` needs (the display backends on Linux, the
// pasteboard on macOS): found beside the program or in its installed place, and taken only when
// its versioned C record is of this program's version.
#pragma once

#include <cstdint>
#include <string>

// The directory of the running program, with its trailing slash; "" when it cannot be found.
// One implementation per platform.
std::string programDirectory();

// The record `symbol` of the module `name` beside the program, else `installed` relative to the
// program's directory, when its first field (a uint32_t) is `version`. Otherwise null, and the
// reason: "cannot load the <what>: ..." or "the <kind> <path> is version N; this quillo-cli needs
// version M".
const void* loadModule(const std::string& name, const std::string& installed, const char* symbol, uint32_t version,
                       const std::string& what, const std::string& kind, std::string& reason);
