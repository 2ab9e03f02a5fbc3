/*
 * Parses a stamp of fixed layout by byte position: the date and time fields sit at fixed offsets,
 * then comes an optional fraction, then the zone. Every field is range-checked before
 * tosk::Time::FromCivil builds the time with the offset in seconds.
 */
#include "framework/prime/rfc3339.h"

#include <cstdint>

namespace framework::prime {
namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by the `n` digits at s[at]; -1 when one is not a digit.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  // There is no bounds check here; callers keep at+n within s, which ParseRFC3339's length checks
  // ensure.
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDecimalDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<tosk::Time> ParseRFC3339(std::string_view s) {
  // "2006-01-02T15:04:05" is 19 bytes, the shortest zone "Z" one more.
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  // The month range is tested before DaysIn, and || stops early, so DaysIn never indexes its table
  // with a month outside 1-12.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  // s[19] exists because the size is at least 20.
  if (s[i] == '.') {
    ++i;
    const size_t start = i;
    // The first fraction digit counts tenths of a second: ".5" adds 5 * 100000000 = 500000000 ns.
    int64_t scale = 100000000;
    while (i < s.size() && IsDecimalDigit(s[i])) {
      if (i - start < 9) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // Also refuses a fraction that runs to the end with no zone after it.
  if (i >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return std::nullopt;
  } else if (s[i] == '+' || s[i] == '-') {
    if (s.size() - i != 6 || s[i + 3] != ':') return std::nullopt;
    const int oh = Digits(s, i + 1, 2);
    const int om = Digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // "-02:30" gives -(2*3600 + 30*60) = -9000 seconds.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return tosk::Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace framework::prime
