// Keeping the clipboard alive: when the owner of the newest recorded selection goes away, the
// recorder puts that entry back, every form, through copy's own server.
#pragma once

#include <cstdint>
#include <string>

#include "quillo_recorder/recorder.h"

// Which display system a kept selection is served on.
enum class KeptOn { x11, wayland };

// Says that `capture` is now in the history as row `id`: written, or the same as the newest row
// (`sameForms` when that row holds exactly the capture's forms, no more and no other). Only the
// clipboard's entry is kept: a primary selection never displaces it. Its forms stay in memory
// when the row holds exactly them and they are small (1 MiB in all), so that the kept server
// needs no history that may be locked; otherwise the kept server reads the row. Called by main.cpp
// once a capture's write has ended; a watcher never calls it.
void noteNewest(Capture capture, const std::string& id, bool sameForms);

// Says that `capture`, a new selection, is handed to the history and may wait in memory for a
// locked history: until it is written, it is the clipboard's entry to keep, put back from a copy of
// its forms when they are small (as noteNewest holds them). Called by main.cpp as a capture comes.
void noteWaiting(const Capture& capture);

// The owner of the selection `token` went away. When keeping is on (not --no-keep) and that
// selection is the clipboard's newest entry, starts a detached server of that entry's forms on
// `on` and returns true; a selection left out, not yet written or not the newest is never brought
// back. At most once per token.
bool keepNewest(const std::string& selection, uint64_t token, KeptOn on);
