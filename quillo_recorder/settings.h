// The recorder's options as the command line and the settings file give them: one table of options
// for both, the file's place and lines, and reading it again on SIGHUP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillo_recorder/recorder.h"

// One option of the recorder, a row of the one table that the command line and the settings file
// both read.
struct OptionRule {
  std::string_view name;  // its long name, without the dashes
  bool takesValue;        // on the command line; in the file every option takes one, a flag true or false
  bool repeats;           // may be given more than once, each time adding to a list
  // Checks `value` and applies it to `options`: "" when it did, else the problem as the command
  // line says it ("--max-age needs a positive number of days").
  std::string (*apply)(Options& options, std::string_view value);
};

// The row of the option named `name` (without the dashes), or null when there is none.
const OptionRule* findOption(std::string_view name);

// The settings file: $XDG_CONFIG_HOME/quillo/recorder.conf, where XDG_CONFIG_HOME unset, empty or
// not absolute means $HOME/.config; "" when there is no home either.
std::string settingsPath();

// The most the settings file may hold.
inline constexpr size_t kMostSettingsBytes = size_t{64} << 10;

// Reads the settings file's text into `given`, one option a line: blank lines and lines whose first
// non-blank character is '#' are skipped, else "name = value" with the blanks around either
// trimmed. "" when every line is good; else "<line>: <problem>" of the first bad one (no '=', an
// unknown name, a bad value, a name given again that cannot repeat, a NUL byte, no UTF-8).
std::string parseSettings(std::string_view text, std::vector<Given>& given);

// Makes `options` from the defaults, the settings file's lines and the command line's options over
// them: an option the command line gives replaces the file's, but for ignore-app, whose names from
// both places count. Reads the file once, never blocking: `found` says whether there was one (a
// missing file is no error). "" or the problem, "<path>:<line>: <problem>" or "<path>: <problem>".
std::string readSettings(const Settings& settings, Options& options, bool& found);

// On SIGHUP: reads the settings file again and merges it with the command line as at start. On
// success the new options are in force from the next selection on; a bad file keeps every setting
// in force. Returns the one line to log: the options that changed (their names, never a value), or
// the place and the problem.
std::string reloadSettings(Recorder& recorder);

// Marks the read of one selection, from its start to its end: options read again meanwhile come
// into force once it ends, so that nothing the read depends on changes under it.
class SelectionRead {
 public:
  explicit SelectionRead(Recorder& recorder);
  ~SelectionRead();
  SelectionRead(const SelectionRead&) = delete;
  SelectionRead& operator=(const SelectionRead&) = delete;

 private:
  Recorder& recorder_;
};
