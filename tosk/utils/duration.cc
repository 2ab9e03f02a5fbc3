/*
 * Converts between nanosecond durations and text made of number-unit terms such as 1h30m or 1.5ms.
 * FormatDuration writes digits backwards from the end of a 32-byte buffer. ParseDuration sums
 * signed terms as an unsigned magnitude, checking each step against 2^63, and returns a failed
 * Result that quotes the input.
 */
#include "tosk/utils/duration.h"

#include <array>
#include <cstdint>

#include "tosk/utils/ascii.h"

namespace tosk {
namespace {

// Writes the fraction of v/10^prec (trailing zeros and, when nothing is
// left, the point omitted) ahead of position w in buf; returns the new w and
// v/10^prec.
size_t FmtFrac(std::array<char, 32>& buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    // Trailing zeros are skipped until the first nonzero digit: v=1500000 with prec 6 writes .5
    // and leaves v=1.
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 ns fits in int64 only as a negative count, so the parser accepts it as the largest
// magnitude and lets the sign decide.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool UnitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns") {
    unit = kNanosecond;
  } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
    unit = kMicrosecond;
  } else if (u == "ms") {
    unit = kMillisecond;
  } else if (u == "s") {
    unit = kSecond;
  } else if (u == "m") {
    unit = kMinute;
  } else if (u == "h") {
    unit = kHour;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::array<char, 32> buf{};
  size_t w = buf.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic gives 2^63 for the most negative count, where signed negation
  // would overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // U+00B5 micro sign, two bytes.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // Below one second a single unit is used: 1500000 ns with prec 6 and 'm' prints 1.5ms.
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine fraction digits leave whole seconds in u, which is then split by 60: 90 s gives 1m30s,
    // and -2^63 ns gives -2562047h47m16.854775808s, 25 bytes.
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteText(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before the multiply so that v*10 cannot wrap; the check after the add catches a
      // digit that pushes v past 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once the fraction would pass the bound, later digits are still consumed but ignored, and
        // scale stops growing, so f/scale keeps its value.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A term needs digits on at least one side of the point, so .5s is half a second while .s
    // fails.
    if (!pre && !post) return invalid();
    // Unit: everything up to the next number.
    size_t k = 0;
    for (; k < s.size(); ++k) {
      const char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + QuoteText(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return Fail("time: unknown unit " + QuoteText(u) + " in duration " + QuoteText(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double and truncated: for 1.5h, f=5 and scale=10 add 5 * 3.6e12
      // / 10 = 1.8e12 ns to 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // Both are at most 2^63: compare before adding, as the sum may wrap.
    if (v > kLimit - d) return invalid();
    d += v;
  }
  if (neg) {
    // d may be exactly 2^63 here, which gives the int64 minimum.
    return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
  }
  // Without a minus sign only values up to 2^63 - 1 fit, so 9223372036854775808ns is rejected
  // while its negative parses.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace tosk
