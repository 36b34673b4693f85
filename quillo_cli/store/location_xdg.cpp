// The history database below the XDG data directory: $XDG_DATA_HOME, else ~/.local/share.
#include <cstdlib>

#include "quillo_cli/store/location.h"

std::string historyDatabasePath() {
  // The XDG rule: a relative or empty XDG_DATA_HOME is ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string base = data && data[0] == '/' ? std::string(data) : homeDirectory() + "/.local/share";
  return base + "/Quillo/history.sqlite";
}
