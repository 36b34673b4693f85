// `quillo-recorder pause [DURATION]`, `resume` and `status`: the commands a user binds to a key.
// They write and read the pause file that every recorder of the session follows, and watch no
// display.
#pragma once

// Each runs with the arguments that follow its name and returns the exit status, or ends the
// process with one line on a failure. pause pauses the recording for DURATION (a whole number of
// seconds, or of minutes, hours or days with m, h or d) or until resumed; resume ends a pause;
// status says whether the recorder of this display records, is paused and until when, or does not
// run.
int pauseCommand(int argc, char** argv);
int resumeCommand(int argc, char** argv);
int statusCommand(int argc, char** argv);
