// A detached background process that owns the clipboard after `copy` has exited.
#pragma once

#include <functional>
#include <string>

// The server's side of the channel on which it tells the waiting `copy` how taking the
// clipboard went.
struct Readiness {
  int fd = -1;
  bool reported = false;
};

// Tells the waiting `copy` that the clipboard is ours, so that it can exit with status 0.
void reportReady(Readiness& readiness);

// Forks a fully detached child (own session, standard streams on /dev/null, working directory
// "/", SIGHUP and SIGPIPE ignored) that runs `server` and then ends. `server` returns the reason
// it could not take the clipboard, or "" once it has served. Returns as soon as the child reports
// ready; fails with the child's reason when it reports one, dies or takes too long instead.
void startServer(const std::function<std::string(Readiness&)>& server);
