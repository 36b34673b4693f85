// The user's home directory, which every platform's application-support directory is below.
#include "quillo_cli/store/location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "quillo_cli/cli.h"

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* user = getpwuid(getuid()); user && user->pw_dir && *user->pw_dir)
    return user->pw_dir;
  fail("cannot find the home directory: HOME is not set and the user has no passwd entry");
}
