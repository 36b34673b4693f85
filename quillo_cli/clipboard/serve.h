// A detached background process that owns the clipboard after `copy` has exited.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "quillo_cli/clipboard/backends.h"

// The server's side of the readiness channel, a plain C record shared with the display module.
using Readiness = QuilloReadiness;

// Tells the waiting `copy` that it may exit with status 0: the clipboard is ours, or a newer owner
// has already taken it. Inline: the display backends, loaded as a module, call it without the rest
// of the program.
inline constexpr char kReadyByte = '+';
inline void reportReady(Readiness& readiness) {
  while (write(readiness.fd, &kReadyByte, 1) < 0 && errno == EINTR) {
  }
  close(readiness.fd);
  readiness.fd = -1;
  readiness.reported = 1;
}

// Forks a fully detached child (own session, stdio on /dev/null, working directory "/", SIGHUP
// and SIGPIPE ignored) to run `server`, which returns why it could not take the clipboard or ""
// once it has served. Returns "" when the child reports ready, otherwise the reason.
std::string startDetachedServer(const std::function<std::string(Readiness&)>& server);

// startDetachedServer for copy: fails with the reason when the server does not get ready.
void startServer(const std::function<std::string(Readiness&)>& server);
