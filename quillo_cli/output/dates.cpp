// Capture dates as calendar fields in UTC, and the clamp that every date rendering shares.
#include "quillo_cli/output/dates.h"

#include <cmath>

namespace {

constexpr long long kFirstSecond = -62135596800LL;  // 0001-01-01T00:00:00Z
constexpr long long kLastSecond = 253402300799LL;   // 9999-12-31T23:59:59Z

}  // namespace

void appendDigits(std::string& out, long long value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

long long clampedSeconds(double date) {
  if (!(date >= static_cast<double>(kFirstSecond))) return std::isnan(date) ? 0 : kFirstSecond;
  if (date >= static_cast<double>(kLastSecond)) return kLastSecond;
  return static_cast<long long>(std::floor(date));
}

std::string isoDate(double date) {
  const long long seconds = clampedSeconds(date);
  long long days = seconds / 86400, secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Days since 1970-01-01 to a Gregorian date (the era-based method of civil_from_days).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  std::string text;
  text.reserve(20);
  appendDigits(text, year, 4);
  text += '-';
  appendDigits(text, month, 2);
  text += '-';
  appendDigits(text, day, 2);
  text += 'T';
  appendDigits(text, secondOfDay / 3600, 2);
  text += ':';
  appendDigits(text, secondOfDay / 60 % 60, 2);
  text += ':';
  appendDigits(text, secondOfDay % 60, 2);
  text += 'Z';
  return text;
}
