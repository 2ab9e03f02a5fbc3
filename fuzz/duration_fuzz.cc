// Fuzzes the duration text reader (settings and "cmd.config.set_*" values)
// and its writer.
//
// Checks: a failure has a "time: " text; a text that reads writes back to
// text that reads to the same duration; a text of whole numbers (no
// fraction) reads to the exact sum of its groups, or fails when that sum is
// beyond the 64-bit nanosecond range; and the first eight bytes taken as a
// count of nanoseconds write to text that reads back to that count.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "tosk/utils/duration.h"

namespace {

using tosk::FormatDuration;
using tosk::ParseDuration;

// The exact value of a text of whole-number groups, computed in 128 bits;
// none when the text has a fraction or does not follow the grammar.
std::optional<__int128> ExactWholeValue(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  __int128 sum = 0;
  while (!s.empty()) {
    size_t i = 0;
    __int128 v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      v = v * 10 + (s[i] - '0');
      if (v > (__int128{1} << 80)) return std::nullopt;  // far out of range anyway
    }
    if (i == 0) return std::nullopt;
    s.remove_prefix(i);
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && (s[k] < '0' || s[k] > '9')) ++k;
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    if (!s.empty() && s[0] == '.') return std::nullopt;
    __int128 unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000 * 1000;
    } else if (u == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (u == "m") {
      unit = __int128{60} * 1000 * 1000 * 1000;
    } else if (u == "h") {
      unit = __int128{3600} * 1000 * 1000 * 1000;
    } else {
      return std::nullopt;
    }
    sum += v * unit;
    if (sum > (__int128{1} << 100)) return std::nullopt;
  }
  return neg ? -sum : sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto d = ParseDuration(text);
  if (!d) {
    FUZZ_CHECK(d.error().What().starts_with("time: "));
  } else {
    const std::string written = FormatDuration(*d);
    auto again = ParseDuration(written);
    FUZZ_CHECK(again && *again == *d);
    FUZZ_CHECK(FormatDuration(*again) == written);
  }

  if (auto exact = ExactWholeValue(text)) {
    const bool in_range = *exact >= std::numeric_limits<int64_t>::min() &&
                          *exact <= std::numeric_limits<int64_t>::max();
    FUZZ_CHECK(d.has_value() == in_range);
    if (d) FUZZ_CHECK(d->count() == static_cast<int64_t>(*exact));
  }

  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    const std::string written = FormatDuration(std::chrono::nanoseconds(n));
    auto back = ParseDuration(written);
    FUZZ_CHECK(back && back->count() == n);
  }
  return 0;
}
