// Capture dates as calendar fields in UTC, and the clamp that every date rendering shares.
#pragma once

#include <string>

// Whole seconds of a stored date, rounded down and held within the years 1 to 9999, so that
// infinities, huge values and NaN still give a calendar date.
long long clampedSeconds(double date);

// Appends `value` (not negative) as exactly `width` decimal digits, with leading zeros.
void appendDigits(std::string& out, long long value, int width);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the fraction of a second dropped.
std::string isoDate(double date);
