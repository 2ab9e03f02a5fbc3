#include "framework/prime/rfc3339.h"

#include <gtest/gtest.h>

namespace framework::prime {
namespace {

TEST(PrimeRFC3339Test, ReadsStrictForms) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2023-01-02T03:04:05Z", 1672628645, 0, 0},
      {"2023-01-02T03:04:05.5Z", 1672628645, 500000000, 0},
      {"2023-01-02T03:04:05.123456789+01:00", 1672628645 - 3600, 123456789, 3600},
      // Digits after the ninth are ignored, not rounded.
      {"2023-01-02T03:04:05.1234567899-02:30", 1672628645 + 9000, 123456789, -9000},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t->Nanoseconds(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST(PrimeRFC3339Test, RefusesOtherForms) {
  const char* cases[] = {
      "",
      "2023-01-02",
      "2023-01-02T03:04:05",           // no zone
      "2023-01-02 03:04:05Z",          // space instead of T
      "2023-01-02t03:04:05Z",          // lower-case t
      "2023-01-02T03:04:05z",          // lower-case z
      "2023-01-02T3:04:05Z",           // one-digit hour
      "2023-01-02T03:04:05+0100",      // offset without colon
      "2023-01-02 03:04:05 +0100",     // ParseTime's space form
      "2023-01-02T03:04:05,5Z",        // comma fraction
      "2023-01-02T03:04:05.Z",         // empty fraction
      "2023-13-02T03:04:05Z",          // month 13
      "2023-02-29T03:04:05Z",          // not a leap year
      "2023-01-32T03:04:05Z",          // day 32
      "2023-01-02T24:00:00Z",          // hour 24
      "2023-01-02T03:60:05Z",          // minute 60
      "2023-01-02T03:04:60Z",          // leap second
      "2023-01-02T03:04:05+24:00",     // offset hour 24
      "2023-01-02T03:04:05Z ",         // trailing space
      " 2023-01-02T03:04:05Z",         // leading space
      "2023-01-02T03:04:05+01:00:00",  // too long
      "+023-01-02T03:04:05Z",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseRFC3339(c).has_value()) << c;
  }
}

}  // namespace
}  // namespace framework::prime
