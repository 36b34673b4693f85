// List dates through the C library: the Gregorian calendar with ASCII digits in the local time zone.
#include <ctime>

#include "quillo_cli/output/dates.h"
#include "quillo_cli/output/list_dates.h"

ListDates::ListDates() {
  tzset();  // localtime_r need not read TZ by itself
}

ListDates::~ListDates() = default;

std::string listDate(const ListDates&, double date) {
  const time_t seconds = static_cast<time_t>(clampedSeconds(date));
  tm local{};
  if (!localtime_r(&seconds, &local)) gmtime_r(&seconds, &local);
  std::string text;
  text.reserve(11);
  appendDigits(text, local.tm_mon + 1, 2);
  text += '-';
  appendDigits(text, local.tm_mday, 2);
  text += ' ';
  appendDigits(text, local.tm_hour, 2);
  text += ':';
  appendDigits(text, local.tm_min, 2);
  return text;
}
