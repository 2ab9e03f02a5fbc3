/*
 * Checks FormatDuration and ParseDuration against tables of expected text, values and error
 * messages, then checks that formatting and parsing back returns the same count for sample values
 * of both signs, up to the ends of the int64 range. Every loop streams the input into the failure
 * message, so a failing row can be found.
 */
#include "tosk/utils/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tosk {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These are the ends of the nanosecond range; kMin's size is one more than kMax's, so its text
// ends in ...808 where kMax's ends in ...807.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, Format) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Rows sit on the unit boundaries: 999ns stays in ns, 1000ns becomes 1µs, 999999999ns is the
  // largest value written in ms, and 1s switches to the h/m/s form. 90500ms is written 1m30.5s: 90
  // s gives one minute and 30 s, and the 500 ms become the fraction.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(90'500), "1m30.5s"},
      {minutes(3), "3m0s"},
      {hours(24), "24h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {hours(2) + minutes(3) + seconds(4), "2h3m4s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // "5.s" and ".5s" test a number with nothing on one side of the point; "1h1h" shows that a
  // repeated unit still adds.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"24h0m0s", hours(24)},
      {"2.5s", milliseconds(2500)},
      {"1.5ms", microseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1ns", nanoseconds(1)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"-1m30s", -seconds(90)},
      {"+3m", minutes(3)},
      {"1h1h", hours(2)},
      {"0.000000001s", nanoseconds(1)},
      {"0.0000000015s", nanoseconds(1)},  // digits beyond nanoseconds are dropped
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"9223372036854775807ns", nanoseconds(kMax)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT rather than EXPECT, so got-> on the next line is never read from an error; the
    // message reads error() only when there is no value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A unit runs up to the next digit or point, so "1hx" reports the unit "hx" and "1.2.3s" stops
  // at the second point with an empty unit. Quoting escapes the quote, the backslash and bytes
  // such as 0x7f. 2562048h is one hour past kMax, which is 2562047h47m16.854775807s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1hx", R"(time: unknown unit "hx" in duration "1hx")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"1\x7fs", R"(time: unknown unit "\x7fs" in duration "1\x7fs")"},
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"1..2s", R"(time: missing unit in duration "1..2s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Two groups of 2^63 ns each: their sum must not wrap round to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-2562047h47m16.854775808s2562047h47m16.854775808s5ns",
       R"(time: invalid duration "-2562047h47m16.854775808s2562047h47m16.854775808s5ns")"},
      {"\"q\"", R"(time: invalid duration "\"q\"")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the row before error() is read from a success.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().What(), c.want);
  }
}

// kMin + 1 rather than kMin, because the inner loop negates each value and -kMin does not fit in
// int64. 3723000000007 ns is 1h2m3s plus 7 ns, so its text is "1h2m3.000000007s".
TEST(DurationTest, FormatParsesBack) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789},
                    int64_t{86'400'000'000'000}, int64_t{3'723'000'000'007}, kMax, kMin + 1}) {
    for (int64_t v : {n, -n}) {
      auto back = ParseDuration(FormatDuration(nanoseconds(v)));
      ASSERT_TRUE(back.has_value()) << v;
      EXPECT_EQ(back->count(), v);
    }
  }
}

}  // namespace
}  // namespace tosk
