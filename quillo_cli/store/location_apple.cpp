// The history database in ~/Library/Application Support, the macOS application-support directory.
#include "quillo_cli/store/location.h"

std::string historyDatabasePath() {
  return homeDirectory() + "/Library/Application Support/Quillo/history.sqlite";
}
