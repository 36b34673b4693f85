// The failure routine and the integer-argument rule shared by every command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Writes the message and one line feed to standard error in one unbuffered write, flushes
// standard output and ends the process with exit status 1.
[[noreturn]] void fail(std::string_view message);

// Reads an optional "+" or "-" followed by ASCII decimal digits only, within the signed 64-bit
// range; anything else (blanks, an empty digit part, overflow) is no number.
std::optional<int64_t> parseInteger(std::string_view text);

// Removes the first `name` and the value after it from `arguments` and returns the value;
// returns `fallback` when `name` is absent. A missing or malformed value fails with
// "<name> needs a number".
int64_t intFlag(std::string_view name, std::vector<std::string>& arguments, int64_t fallback);

// Program-wide values, set once at start-up by option extraction.
extern std::vector<std::string> arguments;  // the arguments after the program name, options removed
extern bool json;                           // --json was given
extern int64_t limit;                       // the -n value, 20 by default
