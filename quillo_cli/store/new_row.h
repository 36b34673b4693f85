// The values every new history row takes: a fresh id and the time of capture.
#pragma once

#include <string>

// A random version 4 UUID in upper case, e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427". Fails only
// when the system has no source of randomness.
std::string newUuid();

// The current time in seconds since 1970-01-01 00:00:00 UTC, with its fraction.
double now();
