// Points in time with their own UTC offset, and the text forms the messaging
// library reads and writes.
//
// Time is a plain value: whole seconds since the Unix epoch (int64_t, so the
// zero time of year 1 fits on 32-bit boards too), nanoseconds within the
// second and the UTC offset in seconds of the zone the time was written in.
// Comparison looks at the instant only; the offset only affects text forms.
//
// The zero time (January 1 of year 1, 00:00:00 UTC) is what a default
// constructed Time holds and what ParseTime returns for unreadable text.
//
// Thread safety: Time is an immutable value; the free functions are safe to
// call from any thread (LocalOffset uses localtime_r).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tosk {

class Time {
 public:
  // Seconds from the Unix epoch to January 1 of year 1, 00:00:00 UTC.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  constexpr Time() = default;

  // The instant `unix_seconds` + `nanos` (nanos is normalised into
  // [0, 1e9)), shown in the zone with the given UTC offset.
  static Time FromUnix(int64_t unix_seconds, int64_t nanos = 0, int32_t offset_seconds = 0);

  // The instant of `tp`, shown in the zone with the given UTC offset.
  static Time FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset_seconds = 0);

  // The instant given by the civil date and time written in the zone with the
  // given UTC offset. Fields out of range are normalised (month 13 is January
  // of the next year). `year` may be 1 or any other proleptic Gregorian year.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int64_t nanos, int32_t offset_seconds);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanoseconds() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown with another offset / in UTC.
  Time WithOffset(int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }
  Time UTC() const { return WithOffset(0); }

  // The instant as a system clock time point. Instants outside the clock's
  // range (the zero time, for one: the clock counts nanoseconds in 64 bits)
  // are clamped to time_point::min() / max().
  std::chrono::system_clock::time_point TimePoint() const;

  // The civil date and time in the time's own zone.
  struct Civil {
    int64_t year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59
    int32_t nanos;
  };
  Civil ToCivil() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturated to the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Instant comparison; the offset is not compared.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The local zone's UTC offset in seconds at `tp` (localtime_r; 0 when the
// offset cannot be determined).
int32_t LocalOffset(std::chrono::system_clock::time_point tp);

// The instant `tp` shown in the local zone.
Time LocalTime(std::chrono::system_clock::time_point tp);

// The current time in the local zone.
Time Now();

// How much of a time stamp's form ParseRFC3339 allows.
enum class TimeSyntax {
  // RFC 3339 as the home database writes its records:
  //   YYYY-MM-DD "T" hh:mm:ss [ "." fraction ] ( "Z" | ("+" | "-") hh:mm )
  // every field of exactly that many digits, offset hours 00-23 and offset
  // minutes 00-59. Used where a record's member must be a time.
  kStrict,
  // What peers write in properties and message headers; forms tried in order
  // (date is YYYY-MM-DD, time is H:MM:SS or HH:MM:SS with an optional
  // fraction after '.' or ','):
  //   1. date "T" time zone, zone "Z" or ±hh:mm        (RFC 3339)
  //   2. date "T" time zone, zone "Z" or ±hhmm
  //   3. date " " time " " zone, zone "Z" or ±hhmm
  //   4. date " " time " " zone, zone "Z" or ±hh:mm
  // Offset hours up to 24 and offset minutes up to 60 are taken.
  kLenient,
};

// Reads a time stamp of the given syntax; none when `text` has none of its
// forms. In both, the date and time must be in range (month 01-12, the day
// within its month, hour 0-23, minutes and seconds 0-59), the fraction has
// one or more digits of which only the first nine count (no rounding), and
// nothing may precede or follow the stamp. The result keeps the offset that
// was written.
std::optional<Time> ParseRFC3339(std::string_view text, TimeSyntax syntax);

// ParseRFC3339(text, TimeSyntax::kLenient), or the zero time when the text
// has none of its forms.
Time ParseTime(std::string_view text);

// "2006-01-02T15:04:05Z07:00": seconds only, "Z" for a zero offset, else
// ±hh:mm. Used for stamps such as the settings' save time.
std::string FormatRFC3339(const Time& t);

// "2006-01-02T15:04:05.999Z07:00": the milliseconds cut (not rounded) with
// trailing zeros dropped (no point when they are all zero), "Z" for a zero
// offset, else ±hh:mm. The message creation time form.
std::string FormatMillis(const Time& t);

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with
// trailing zeros dropped, "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339Nano(const Time& t);

}  // namespace tosk
