// Keeping the clipboard alive: when the owner of the newest recorded selection goes away, the
// recorder puts that entry back, every form, through copy's own server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Capture;
struct Recorder;

// Which display system a kept selection is served on.
enum class KeptOn { x11, wayland };

// An entry's text, HTML and RTF (none when empty), as the kept server serves them.
struct Forms {
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> rtf;
};

// The clipboard's newest entry in the history: its row, and its forms when held in memory.
struct Newest {
  uint64_t token = 0;
  std::string id;
  std::optional<Forms> forms;
};

// What the keeper knows between selections, part of the recorder's state.
struct Keeper {
  std::optional<Newest> newest;
  std::optional<uint64_t> keptToken;  // the selection put back last: at most once each
};

// Says that `capture` is now in the history as row `id`: written, or the same as the newest row
// (`sameForms` when that row holds exactly the capture's forms, no more and no other). Only the
// clipboard's entry is kept: a primary selection never displaces it. Its forms stay in memory
// when the row holds exactly them and they are small (1 MiB in all), so that the kept server
// needs no history that may be locked; otherwise the kept server reads the row. Called by main.cpp
// once a capture's write has ended; a watcher never calls it.
void noteNewest(Recorder& recorder, Capture capture, const std::string& id, bool sameForms);

// Says that `capture`, a new selection, is handed to the history and may wait in memory for a
// locked history: until it is written, it is the clipboard's entry to keep, put back from a copy of
// its forms when they are small (as noteNewest holds them). Called by main.cpp as a capture comes.
void noteWaiting(Recorder& recorder, const Capture& capture);

// Lets go of the clipboard's newest entry and the forms held of it: it is never put back, and
// nothing is until the next selection is noted.
void letGoOfNewest(Recorder& recorder);

// The owner of the selection `token` went away. When keeping is on (not --no-keep) and that
// selection is the clipboard's newest entry, starts a detached server of that entry's forms on
// `on` and returns true; a selection left out, not yet written or not the newest is never brought
// back, nor is any while a forget waits to be checked against a locked history. At most once per
// token.
bool keepNewest(Recorder& recorder, const std::string& selection, uint64_t token, KeptOn on);
