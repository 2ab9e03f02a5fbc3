/*
 * Unit tests of Time and its text forms. They cover the zero time and its clamping, civil round
 * trips across leap days, the epoch and negative offsets, and every accepted and refused stamp at
 * both syntax levels. They also cover formatting cuts, format-then-parse round trips, time point
 * conversion and arithmetic, and the local offset compared with localtime_r. Expected Unix seconds
 * are fixed literals, so a change in any conversion step shows up as a mismatch.
 */
#include "tosk/utils/time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tosk {
namespace {

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Compared with the literal rather than the constant, so a change to kZeroUnixSeconds fails
  // here.
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  const Time::Civil c = zero.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  // The zero time lies outside the system clock's range, so TimePoint clamps it to min().
  EXPECT_EQ(zero.TimePoint(), std::chrono::system_clock::time_point::min());
  // Unix second 0 is an ordinary instant, not the zero time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, CivilRoundTrip) {
  struct Case {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t offset;
    int64_t unix;
  };
  // Each case is written in its own zone. 2024-05-01 12:34:56 at +7200 is 10:34:56 UTC, or
  // 1714559696. 2100-03-01 00:00 at -3600 is 01:00 UTC, or 4107546000. 1969-12-31 23:59:59
  // exercises FloorDiv with -1.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0},
      {2000, 2, 29, 12, 0, 0, 0, 951825600},
      {2024, 5, 1, 12, 34, 56, 7200, 1714559696},
      {1969, 12, 31, 23, 59, 59, 0, -1},
      {2100, 3, 1, 0, 0, 0, -3600, 4107546000},
      {1, 1, 1, 0, 0, 0, 0, Time::kZeroUnixSeconds},
  };
  for (const auto& c : cases) {
    // ToCivil uses the stored offset, so the civil fields must come back in the zone they were
    // written in.
    const Time t = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, c.offset);
    EXPECT_EQ(t.UnixSeconds(), c.unix) << c.year;
    const Time::Civil back = t.ToCivil();
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.hour, c.hour);
    EXPECT_EQ(back.minute, c.minute);
    EXPECT_EQ(back.second, c.second);
  }
}

TEST(TimeTest, ParseTimeForms) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // Expected seconds follow from the offset. 03:04:05+01:00 is 02:04:05 UTC, 3600 less than
  // 1672628645, and -01:30 adds 5400 to give 1672634045. Fraction cases check the ',' mark and the
  // nine-digit cut.
  const Case cases[] = {
      {"2023-01-02T03:04:05Z", 1672628645, 0, 0},
      {"2023-01-02T03:04:05.123456789+01:00", 1672625045, 123456789, 3600},
      {"2023-01-02T03:04:05+0100", 1672625045, 0, 3600},
      {"2023-01-02 03:04:05.5 +0100", 1672625045, 500000000, 3600},
      {"2023-01-02 03:04:05 -01:30", 1672634045, 0, -5400},
      {"2023-01-02 03:04:05 Z", 1672628645, 0, 0},
      {"2023-01-02T03:04:05Z", 1672628645, 0, 0},
      {"2023-01-02T3:04:05Z", 1672628645, 0, 0},  // one-digit hour
      {"2023-01-02T03:04:05,25Z", 1672628645, 250000000, 0},
      {"2023-01-02T03:04:05.1234567899999Z", 1672628645, 123456789, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
  };
  for (const auto& c : cases) {
    const Time t = ParseTime(c.text);
    EXPECT_EQ(t.UnixSeconds(), c.unix) << c.text;
    EXPECT_EQ(t.Nanoseconds(), c.nanos) << c.text;
    EXPECT_EQ(t.OffsetSeconds(), c.offset) << c.text;
  }
}

TEST(TimeTest, ParseTimeRejects) {
  // Includes mixed forms that match none of the four lenient forms: 'T' with a space before the
  // zone, and ' ' with no space before it.
  for (std::string text :
       {"", "2023-01-02", "2023-01-02T03:04:05", "2023-01-02T03:04:05+01", "2023-01-02T03:04Z",
        "2023-1-02T03:04:05Z", "2023-01-02T03:04:05.Z", "2023-01-02T24:00:00Z",
        "2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-01-02T03:60:00Z",
        "2023-01-02T03:04:60Z", "2023-01-02T03:04:05 +0100", "2023-01-02 03:04:05+0100",
        "2023-01-02T03:04:05Zjunk", "2023-01-02T03:04:05+25:00", "2023-01-02T123:04:05Z",
        "2023-01-00T00:00:00Z"}) {
    // ParseTime reports failure with the zero time, so IsZero is the check; none of these texts is
    // a year 1 stamp.
    EXPECT_TRUE(ParseTime(text).IsZero()) << text;
  }
}

// Each stamp read at both strictness levels: the instant when a level takes
// it, or none.
TEST(TimeTest, ParseRFC3339AtBothLevels) {
  struct Read {
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  struct Case {
    std::string text;
    std::optional<Read> strict;
    std::optional<Read> lenient;
  };
  const Read k0305{1672628645, 0, 0};
  // Offset arithmetic, traced. +23:59 is 86340 s, so 1672628645 - 86340 = 1672542305. Lenient
  // +24:00 gives 1672542245, -00:60 adds 3600 to give 1672632245, and -02:30 adds 9000 to give
  // 1672637645.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Read{0, 0, 0}, Read{0, 0, 0}},
      {"2023-01-02T03:04:05Z", k0305, k0305},
      {"2023-01-02T03:04:05.5Z", Read{1672628645, 500000000, 0}, Read{1672628645, 500000000, 0}},
      {"2023-01-02T03:04:05.123456789+01:00", Read{1672625045, 123456789, 3600},
       Read{1672625045, 123456789, 3600}},
      // Digits after the ninth are ignored, not rounded.
      {"2023-01-02T03:04:05.1234567899-02:30", Read{1672637645, 123456789, -9000},
       Read{1672637645, 123456789, -9000}},
      {"2024-02-29T23:59:59Z", Read{1709251199, 0, 0}, Read{1709251199, 0, 0}},
      {"2023-01-02T03:04:05+23:59", Read{1672542305, 0, 86340}, Read{1672542305, 0, 86340}},
      {"0001-01-01T00:00:00Z", Read{Time::kZeroUnixSeconds, 0, 0},
       Read{Time::kZeroUnixSeconds, 0, 0}},
      // Only the lenient level.
      {"2023-01-02T3:04:05Z", std::nullopt, k0305},
      {"2023-01-02T03:04:05+0100", std::nullopt, Read{1672625045, 0, 3600}},
      {"2023-01-02 03:04:05 +0100", std::nullopt, Read{1672625045, 0, 3600}},
      {"2023-01-02 03:04:05 -01:30", std::nullopt, Read{1672634045, 0, -5400}},
      {"2023-01-02 03:04:05 Z", std::nullopt, k0305},
      {"2023-01-02T03:04:05,5Z", std::nullopt, Read{1672628645, 500000000, 0}},
      {"2023-01-02T03:04:05+24:00", std::nullopt, Read{1672542245, 0, 86400}},
      {"2023-01-02T03:04:05-00:60", std::nullopt, Read{1672632245, 0, -3600}},
      // Neither.
      {"", std::nullopt, std::nullopt},
      {"2023-01-02", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05", std::nullopt, std::nullopt},
      {"2023-01-02T03:04Z", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05+01", std::nullopt, std::nullopt},
      {"2023-01-02 03:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-02t03:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05z", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05.Z", std::nullopt, std::nullopt},
      {"2023-1-02T03:04:05Z", std::nullopt, std::nullopt},
      {"2023-13-02T03:04:05Z", std::nullopt, std::nullopt},
      {"2023-02-29T03:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-32T03:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-00T03:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-02T24:00:00Z", std::nullopt, std::nullopt},
      {"2023-01-02T03:60:05Z", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:60Z", std::nullopt, std::nullopt},
      {"2023-01-02T123:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05+25:00", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05+01:61", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05Z ", std::nullopt, std::nullopt},
      {" 2023-01-02T03:04:05Z", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05Zjunk", std::nullopt, std::nullopt},
      {"2023-01-02T03:04:05+01:00:00", std::nullopt, std::nullopt},
      {"+023-01-02T03:04:05Z", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE adds the text and the level to any failure message from this loop.
    for (TimeSyntax syntax : {TimeSyntax::kStrict, TimeSyntax::kLenient}) {
      SCOPED_TRACE(syntax == TimeSyntax::kStrict ? "strict" : "lenient");
      const std::optional<Read>& want = syntax == TimeSyntax::kStrict ? c.strict : c.lenient;
      const std::optional<Time> got = ParseRFC3339(c.text, syntax);
      // ASSERT_EQ returns from the whole test on a mismatch, so want is never dereferenced when it
      // is empty.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!got) continue;
      EXPECT_EQ(got->UnixSeconds(), want->unix);
      EXPECT_EQ(got->Nanoseconds(), want->nanos);
      EXPECT_EQ(got->OffsetSeconds(), want->offset);
    }
    // ParseTime is the lenient level with the zero time for none.
    EXPECT_EQ(ParseTime(c.text), ParseRFC3339(c.text, TimeSyntax::kLenient).value_or(Time()));
  }
}

TEST(TimeTest, Formats) {
  // With 780900000 ns, the millisecond cut gives "780" and then ".78", and the nine-digit form
  // drops trailing zeros to ".7809".
  const Time t = Time::FromCivil(2024, 5, 1, 12, 34, 56, 780'900'000, 7200);
  EXPECT_EQ(FormatMillis(t), "2024-05-01T12:34:56.78+02:00");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T12:34:56+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T12:34:56.7809+02:00");
  // UTC() keeps the instant, so the civil hour moves back by two to 10 and the zone prints as "Z".
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2024-05-01T10:34:56Z");

  struct Case {
    int64_t nanos;
    int32_t offset;
    std::string want;
  };
  // 999999999 prints as ".999", not rounded to the next second. 500000 ns is under a millisecond,
  // so the cut leaves only zeros and no point, and 19800 prints as "+05:30".
  const Case cases[] = {
      {0, 0, "2024-05-01T12:00:00Z"},
      {120'000'000, 0, "2024-05-01T12:00:00.12Z"},
      {999'999'999, 0, "2024-05-01T12:00:00.999Z"},  // cut, not rounded
      {1'000'000, -5400, "2024-05-01T12:00:00.001-01:30"},
      {500'000, 19800, "2024-05-01T12:00:00+05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMillis(Time::FromCivil(2024, 5, 1, 12, 0, 0, c.nanos, c.offset)), c.want);
  }
}

TEST(TimeTest, FormatParsesBack) {
  // Nine fraction digits and a negative offset go through a format-then-parse round trip.
  // operator== compares the instant only, so the offset is checked separately.
  const Time t = Time::FromCivil(2031, 12, 31, 23, 59, 59, 123'456'789, -18000);
  const Time back = ParseTime(FormatRFC3339Nano(t));
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.OffsetSeconds(), -18000);
}

TEST(TimeTest, TimePointAndArithmetic) {
  using namespace std::chrono;
  const system_clock::time_point tp = system_clock::time_point(seconds(1714559696)) +
                                      duration_cast<system_clock::duration>(nanoseconds(5));
  const Time t = Time::FromTimePoint(tp, 3600);
  EXPECT_EQ(t.UnixSeconds(), 1714559696);
  EXPECT_EQ(t.OffsetSeconds(), 3600);
  // TimePoint must rebuild the time point that FromTimePoint was given, the sub-second part
  // included.
  EXPECT_EQ(t.TimePoint(), tp);
  // One nanosecond before the epoch: Sub and Add must cross both the second boundary and the sign
  // of the Unix seconds.
  const Time before = Time::FromUnix(-1, 999'999'999);
  EXPECT_EQ(Time::FromUnix(0).Sub(before), nanoseconds(1));
  EXPECT_EQ(before.Add(nanoseconds(1)), Time::FromUnix(0));
  // A negative duration: 10 s minus 1.5 s must come out as 8 s and 500000000 ns after FromUnix's
  // floor normalisation.
  EXPECT_EQ(Time::FromUnix(10).Add(-nanoseconds(1'500'000'000)), Time::FromUnix(8, 500'000'000));
  EXPECT_LT(before, Time::FromUnix(0));
  // The zero time orders before every later instant, here one nanosecond before 1970.
  EXPECT_LT(Time(), before);
  // Same instant, different zones: equal.
  EXPECT_EQ(ParseTime("2023-01-02T03:04:05Z"), ParseTime("2023-01-02T04:04:05+01:00"));
  // Sub saturates.
  EXPECT_EQ(Time::FromUnix(0).Sub(Time()), nanoseconds::max());
}

// Compares LocalTime's offset with a direct localtime_r call on the same instant; the hour also
// checks that ToCivil applies that offset.
TEST(TimeTest, LocalOffsetMatchesLocaltime) {
  const auto now = std::chrono::system_clock::now();
  const Time t = LocalTime(now);
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  EXPECT_EQ(t.OffsetSeconds(), tm.tm_gmtoff);
  EXPECT_EQ(t.ToCivil().hour, tm.tm_hour);
}

}  // namespace
}  // namespace tosk
