/*
 * Converts between instants (Unix seconds, nanoseconds, UTC offset) and civil dates, reads RFC
 * 3339-like stamps and prints them back. ParseRFC3339 runs ParseForm once per accepted form.
 * ParseForm scans the fixed-width fields with Scanner, checks their ranges only after the whole
 * text has matched, and hands them to Time::FromCivil, which turns the date into a day count with
 * DaysFromCivil. ToCivil goes the other way through CivilFromDays on the offset-shifted seconds,
 * and FormatWithFraction prints its fields. FloorDiv is used wherever seconds or days may be
 * negative, so instants before 1970 round toward the past.
 */
#include "tosk/utils/time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <limits>

namespace tosk {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero, but this rounds toward negative infinity: FloorDiv(-1,
// 86400) is -1, not 0. That puts 1969-12-31T23:59:59 on day -1 with remainder 86399.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so that the leap day is the last day of its year, which moves
  // January and February into the previous year. For 2000-02-29 this uses y=1999 and m=2, so doy =
  // (153*11+2)/5 + 28 = 365.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the steps give era 4 and doe 135080, so era*146097 + doe is 719468, and
  // subtracting that makes the epoch day 0.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. It shifts z into the March-based era, finds the year of the era and
// the day of the year, then finds the March-based month mp (0 is March). It maps mp to 1..12 and
// moves January and February into the following year.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1..12 because it indexes kDays. ParseForm's range check tests the month before it
// calls this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// A cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  // Index of the next unread character. Fixed and OneOrTwo may advance it before they fail, which
  // does no harm because a failed form is abandoned and each ParseForm call starts a new Scanner.
  size_t i = 0;

  bool Done() const { return i >= s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool Digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  // Exactly n digits.
  bool Fixed(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!Digit()) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  // One or two digits.
  bool OneOrTwo(int& out) {
    if (!Digit()) return false;
    out = s[i++] - '0';
    if (Digit()) out = out * 10 + (s[i++] - '0');
    return true;
  }
};

enum class ZoneForm { kColon, kNoColon };

// Parses date, separator, time; then `zone_sep` (nothing or one space), then
// the zone in the given form; the text must end there. `strict` asks for a
// two-digit hour, a '.' before the fraction and an offset within 23:59.
bool ParseForm(std::string_view text, char date_time_sep, bool space_before_zone,
               ZoneForm zone_form, bool strict, Time& out) {
  Scanner sc{text};
  int year, month, day, hour, minute, second;
  if (!sc.Fixed(4, year) || !sc.Eat('-') || !sc.Fixed(2, month) || !sc.Eat('-') ||
      !sc.Fixed(2, day)) {
    return false;
  }
  if (!sc.Eat(date_time_sep)) return false;
  // Strict needs two hour digits; lenient also takes one, so "T3:04:05" is hour 3. "T123:04:05"
  // still fails, because a ':' must follow the second digit.
  if (!(strict ? sc.Fixed(2, hour) : sc.OneOrTwo(hour)) || !sc.Eat(':') || !sc.Fixed(2, minute) ||
      !sc.Eat(':') || !sc.Fixed(2, second)) {
    return false;
  }
  int64_t nanos = 0;
  // The fraction is optional; lenient also takes ',' as its mark.
  if (!sc.Done() && (sc.s[sc.i] == '.' || (!strict && sc.s[sc.i] == ','))) {
    ++sc.i;
    // A mark with no digit after it, as in "05.Z", fails the form.
    if (!sc.Digit()) return false;
    int n = 0;
    while (sc.Digit()) {
      // Only the first nine digits count. Later ones are consumed and dropped, so ".1234567899"
      // gives 123456789 with no rounding.
      if (n < 9) {
        nanos = nanos * 10 + (sc.s[sc.i] - '0');
        ++n;
      }
      ++sc.i;
    }
    // Scales to nanoseconds: ".5" leaves n=1 and nanos=5, and eight more multiplications give
    // 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (space_before_zone && !sc.Eat(' ')) return false;
  int32_t offset = 0;
  if (sc.Eat('Z')) {
    offset = 0;
  } else {
    int sign;
    if (sc.Eat('+')) {
      sign = 1;
    } else if (sc.Eat('-')) {
      sign = -1;
    } else {
      return false;
    }
    int oh, om;
    if (!sc.Fixed(2, oh)) return false;
    if (zone_form == ZoneForm::kColon && !sc.Eat(':')) return false;
    if (!sc.Fixed(2, om)) return false;
    // Lenient takes +24:00 and -00:60. For -00:60 the offset is -(0*3600 + 60*60) = -3600.
    if (strict ? (oh > 23 || om > 59) : (oh > 24 || om > 60)) return false;
    offset = sign * (oh * 3600 + om * 60);
  }
  // Trailing text such as "Zjunk", a trailing space or ":00" after the offset fails here.
  if (!sc.Done()) return false;
  // The month bounds are tested before DaysIn is called, so its table is never indexed out of
  // range; 2023-02-29 fails because DaysIn returns 28.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  out = Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
  return true;
}

// A zero offset prints "Z"; any other offset is printed as signed whole minutes, since offset / 60
// drops leftover seconds. For example, -5400 gives zone -90, printed as "-01:30".
void AppendZone(std::string& out, int32_t offset) {
  const int zone = offset / 60;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  int minutes = zone;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  out += fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
}

std::string FormatWithFraction(const Time& t, int digits) {
  const Time::Civil c = t.ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (digits > 0) {
    // Pads nanos to nine digits, keeps the first `digits` (a cut, not rounding) and strips
    // trailing zeros. With 780900000, three digits give "780" and then "78", and nine give "7809".
    std::string frac = fmt::format("{:09d}", c.nanos).substr(0, static_cast<size_t>(digits));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // An all-zero fraction prints no '.' at all.
    if (!frac.empty()) out += "." + frac;
  }
  AppendZone(out, t.OffsetSeconds());
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t unix_seconds, int64_t nanos, int32_t offset_seconds) {
  Time t;
  // Floor division carries whole seconds out of nanos, which keeps nsec_ in [0, 1e9). Nanos of -1
  // give one second less and nsec_ 999999999.
  t.sec_ = unix_seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset_seconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  // The whole time point is passed as nanos so that FromUnix splits it, also for time points
  // before 1970.
  return FromUnix(0, ns.count(), offset_seconds);
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int64_t nanos, int32_t offset_seconds) {
  // Normalise the month into 1..12 first.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Folds the month into 1..12: month 13 gives m0 12, so year+1 and m0 0 (January), and month 0
  // gives year-1 and December.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Days past the month are added to its first day, so an out-of-range day rolls into later or
  // earlier months.
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  const int64_t secs = days * 86400 + static_cast<int64_t>(hour) * 3600 +
                       static_cast<int64_t>(minute) * 60 + second - offset_seconds;
  return FromUnix(secs, nanos, offset_seconds);
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  using Clock = std::chrono::system_clock;
  using Dur = Clock::duration;
  // Seconds representable by the clock's duration.
  constexpr int64_t kMaxSec = std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count();
  constexpr int64_t kMinSec = std::chrono::duration_cast<std::chrono::seconds>(Dur::min()).count();
  // Clamping before the conversion keeps sec_ times 1e9 within the clock's duration; the zero time
  // falls to min().
  if (sec_ >= kMaxSec) return Clock::time_point::max();
  if (sec_ <= kMinSec) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Dur>(std::chrono::seconds(sec_)) +
                           std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(nsec_)));
}

Time::Civil Time::ToCivil() const {
  // Adding the offset gives civil fields in the time's own zone. Floor division keeps rem in
  // 0..86399 for negative instants.
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nsec_;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // / and % truncate, so for a negative d the nanosecond sum can be negative, and FromUnix's floor
  // division brings it back. 10 s plus -1.5 s gives 9 s and -500000000 ns, which becomes 8 s and
  // 500000000 ns.
  return FromUnix(sec_ + n / kNanosPerSecond, nsec_ + n % kNanosPerSecond, offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ds = sec_ - other.sec_;  // cannot overflow for representable years
  const int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  // Saturates before multiplying. The -1/+1 margin leaves room for dn, which lies strictly between
  // -1e9 and 1e9.
  if (ds > kMax / kNanosPerSecond - 1) return std::chrono::nanoseconds(kMax);
  if (ds < kMin / kNanosPerSecond + 1) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(ds * kNanosPerSecond + dn);
}

int32_t LocalOffset(std::chrono::system_clock::time_point tp) {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  // time_t is 32 bits on some boards: clamp into its range.
  std::time_t t;
  if (secs > static_cast<int64_t>(std::numeric_limits<std::time_t>::max())) {
    t = std::numeric_limits<std::time_t>::max();
  } else if (secs < static_cast<int64_t>(std::numeric_limits<std::time_t>::min())) {
    t = std::numeric_limits<std::time_t>::min();
  } else {
    t = static_cast<std::time_t>(secs);
  }
  std::tm tm{};
  // tm_gmtoff is the POSIX extension of struct tm that holds seconds east of UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time LocalTime(std::chrono::system_clock::time_point tp) {
  return Time::FromTimePoint(tp, LocalOffset(tp));
}

Time Now() { return LocalTime(std::chrono::system_clock::now()); }

std::optional<Time> ParseRFC3339(std::string_view text, TimeSyntax syntax) {
  Time t;
  if (syntax == TimeSyntax::kStrict) {
    // The strict level has one form; the lenient level tries four, and the first match wins.
    if (ParseForm(text, 'T', false, ZoneForm::kColon, true, t)) return t;
    return std::nullopt;
  }
  if (ParseForm(text, 'T', false, ZoneForm::kColon, false, t)) return t;
  if (ParseForm(text, 'T', false, ZoneForm::kNoColon, false, t)) return t;
  if (ParseForm(text, ' ', true, ZoneForm::kNoColon, false, t)) return t;
  if (ParseForm(text, ' ', true, ZoneForm::kColon, false, t)) return t;
  return std::nullopt;
}

Time ParseTime(std::string_view text) {
  // Unreadable text yields the zero time, which callers detect with IsZero.
  return ParseRFC3339(text, TimeSyntax::kLenient).value_or(Time());
}

// Zero digits means no fraction is ever printed, while 3 and 9 cut the nanoseconds to milliseconds
// or keep all nine digits.
std::string FormatRFC3339(const Time& t) { return FormatWithFraction(t, 0); }
std::string FormatMillis(const Time& t) { return FormatWithFraction(t, 3); }
std::string FormatRFC3339Nano(const Time& t) { return FormatWithFraction(t, 9); }

}  // namespace tosk
