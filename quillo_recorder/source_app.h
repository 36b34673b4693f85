// The application a selection came from, found through its process.
#pragma once

#include <sys/types.h>

#include <string>

struct SourceApp {
  std::string name;
  std::string id;
};

// The desktop entry of process `pid` (its Name and its desktop file id), found through the
// launcher's hint in its environment, its systemd scope or its process name; else the process
// name for both. Empty when the process cannot be read.
SourceApp sourceOfProcess(pid_t pid);
