// The date column of list rows, "MM-dd HH:mm" in the user's time zone; one implementation per
// platform.
#pragma once

#include <string>

// The platform's date formatter for one list: made once, before the first row, and asked once
// per row. On macOS it is Foundation's NSDateFormatter with the user's locale, calendar and time
// zone; elsewhere the Gregorian calendar with ASCII digits in the local time zone (TZ honoured).
struct ListDates {
  ListDates();
  ~ListDates();
  ListDates(const ListDates&) = delete;
  ListDates& operator=(const ListDates&) = delete;

  void* formatter = nullptr;  // the platform's formatter object, where it has one
};

// The list text of `date` (seconds since 1970-01-01 00:00:00 UTC).
std::string listDate(const ListDates& dates, double date);
