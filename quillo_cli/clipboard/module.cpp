// Loading a clipboard module with dlopen and checking its version before anything of it is used.
#include "quillo_cli/clipboard/module.h"

#include <dlfcn.h>

#include <cstring>

const void* loadModule(const std::string& name, const std::string& installed, const char* symbol, uint32_t version,
                       const std::string& what, const std::string& kind, std::string& reason) {
  const std::string directory = programDirectory();
  if (directory.empty()) {
    reason = "cannot find the program's own path";
    return nullptr;
  }
  std::string loadError, otherVersion;
  for (const std::string& module : {directory + name, directory + installed}) {
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = dlerror();
      loadError = "cannot load the " + what + ": " + std::string(error ? error : "not found");
      continue;
    }
    // Every version of a module's record starts with its version, so any program can read it.
    const void* record = dlsym(handle, symbol);
    uint32_t found = 0;
    if (record) std::memcpy(&found, record, sizeof found);
    if (record && found == version) return record;
    otherVersion = "the " + kind + " " + module + " is " +
                   (record ? "version " + std::to_string(found) : std::string("of another version")) +
                   "; this quillo-cli needs version " + std::to_string(version);
    dlclose(handle);
  }
  // A module of another version is the likelier fault than one missing from its other place.
  reason = otherVersion.empty() ? loadError : otherVersion;
  return nullptr;
}
