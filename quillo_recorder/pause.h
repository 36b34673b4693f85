// The running recorder's pause: it follows the pause file (pause_file.h), ends a timed pause at its
// end through the watchers' timer, and tells the capture policy whether it is paused.
#pragma once

#include <cstdint>

struct Recorder;

// Reads the pause file again and follows what it says from the next selection on, with one line
// when that changed: at start, and whenever the recorder's control sees the file change.
void followPause(Recorder& recorder);

// True while the recorder is paused. A change of the pause file not taken in yet (a pause given
// while the selection before was read) is taken in first, and a timed pause whose end has come
// (by the watchers' clock or by the date, after a suspend) ends here, with its line.
bool pausedNow(Recorder& recorder);

// Milliseconds until a timed pause ends or its date is looked at again (0 once it is due), or -1
// when no timed pause runs: a part of the watchers' timeout (retryDelay).
int64_t pauseDelay(const Recorder& recorder);
