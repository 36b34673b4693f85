// The hostile owners of test_owner, one file per display system.
#pragma once

#include <string>
#include <vector>

// Runs the hostile owner named by args[0] with the rest of `args`; writes "+" on standard output
// once it owns the clipboard (a mode that copies later: once it is ready to). Returns the exit
// status; 2 for a mode it does not know.
int hostileX11(const std::vector<std::string>& args);
int hostileWayland(const std::vector<std::string>& args);
