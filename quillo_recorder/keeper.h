// Keeping the clipboard alive: when the owner of the newest recorded selection goes away, the
// recorder puts that entry back, every form, through copy's own server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<std::string> offered;  // the names its owner offered, in order
};

// The newest entry as it was when the owner of its selection went away, on `on`, at `date` (in
// seconds since 1970 UTC): a desktop's keeper may offer it again with fewer forms.
struct Gone {
  Newest newest;
  KeptOn on = KeptOn::wayland;
  double date = 0;
};

// A desktop keeper's selection that offered the newest entry again with fewer forms, waiting for
// its watcher to put the whole entry back over it (restoreOverKeeper).
struct Reoffer {
  uint64_t token = 0;
  KeptOn on = KeptOn::wayland;
  std::vector<std::string> offered;  // the names the keeper's selection offered, in order
  std::optional<Forms> forms;        // the whole entry's forms, when they were held in memory
};

// What the keeper knows between selections, part of the recorder's state.
struct Keeper {
  std::optional<Newest> newest;
  std::optional<uint64_t> keptToken;  // the selection put back last: at most once each
  std::optional<Gone> gone;
  std::optional<Reoffer> reoffer;
  // The selection whose entry went back whole over a desktop's keeper last: at most once each.
  std::optional<uint64_t> restoredToken;
};

// How soon after the owner of the newest entry went away a selection with its text and fewer of
// its forms counts as a desktop's keeper offering it again: mutter's takes it over at once.
inline constexpr double kReofferSeconds = 2;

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

// The same, for a Wayland selection that the compositor carried from an X11 application that went
// away, and goes on offering, though nobody can read it: the entry is put back over that selection
// alone (the names it offered), through copy's server. At most once per token.
bool keepOverDeadOwner(Recorder& recorder, uint64_t token);

// The owner of the clipboard's selection `token` went away on `on` (its application quit, or a
// desktop's clipboard manager took its hand-over): when that is the newest entry, the next
// selection may be a desktop's keeper offering it again. Called by the watchers.
void ownerWentAway(Recorder& recorder, uint64_t token, KeptOn on);

// Says that `capture`, just handed to the history as a selection with row `id`'s text and fewer of
// its forms, is a desktop's keeper offering the newest entry again when it came within
// kReofferSeconds of its owner's leaving, as the first clipboard selection since, and that
// selection's entry has not been put back this way before. Then the whole entry waits for restoreOverKeeper, and true.
// Called by main.cpp once the capture's write has ended, before noteNewest.
bool noteReoffer(Recorder& recorder, const Capture& capture, const std::string& id);

// Puts the whole newest entry back over the desktop keeper's selection noted by noteReoffer, when
// that selection is still the clipboard's (`current`, the watcher's token of the clipboard's
// selection now, none when empty): through copy's server, which again takes the clipboard only
// over that selection. One line says what came of it; returns the token of the keeper's selection
// when the entry went back. Called by the watchers once a read has ended.
std::optional<uint64_t> restoreOverKeeper(Recorder& recorder, std::optional<uint64_t> current);
