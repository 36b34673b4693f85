// Keeping the clipboard alive: when the owner of the newest recorded selection goes away, the
// recorder puts that entry back, every form, through copy's own server.
#pragma once

#include <cstdint>
#include <string>

// Which display system a kept selection is served on.
enum class KeptOn { x11, wayland };

// Says that the selection `token` of `selection` ("clipboard") is now the newest entry of the
// history, row `id`: written, or the same as the newest row. Called by main.cpp once a capture's
// write has ended; a watcher never calls it.
void noteNewest(const std::string& selection, uint64_t token, const std::string& id);

// The owner of the selection `token` went away. When keeping is on (not --no-keep) and that
// selection is the newest entry, starts a detached server of that entry's forms on `on` and
// returns true; a selection left out, not yet written or not the newest is never brought back.
// At most once per token.
bool keepNewest(const std::string& selection, uint64_t token, KeptOn on);
