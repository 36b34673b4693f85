// List dates through the C library: the Gregorian calendar with ASCII digits in the local time zone.
#include <ctime>

#include "quillo_cli/output/dates.h"
#include "quillo_cli/output/list_dates.h"

static void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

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
  appendTwoDigits(text, local.tm_mon + 1);
  text += '-';
  appendTwoDigits(text, local.tm_mday);
  text += ' ';
  appendTwoDigits(text, local.tm_hour);
  text += ':';
  appendTwoDigits(text, local.tm_min);
  return text;
}
