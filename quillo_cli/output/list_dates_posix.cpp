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
  // "MM-DD HH:MM", each field two digits (the year is not shown).
  const int fields[] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
  char text[11] = {'0', '0', '-', '0', '0', ' ', '0', '0', ':', '0', '0'};
  for (int i = 0; i < 4; ++i) {
    text[i * 3] = static_cast<char>('0' + fields[i] / 10 % 10);
    text[i * 3 + 1] = static_cast<char>('0' + fields[i] % 10);
  }
  return std::string(text, sizeof text);
}
