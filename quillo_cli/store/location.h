// Where Quillo keeps its history database; one implementation per platform.
#pragma once

#include <string>

// The plain file-system path of Quillo/history.sqlite in the user's application-support
// directory. Ends the process through fail when no such directory can be named.
std::string historyDatabasePath();

// $HOME when set and non-empty, else the home directory of the user's passwd entry.
std::string homeDirectory();
