// Duration text: the canonical text form of a signed duration, as written in
// settings and messages ("24h0m0s", "3m0s", "1.5ms", "0s").
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace tosk {

// Writes `d`:
// - zero is "0s";
// - under one second in size: a decimal number with "ns", "µs" (U+00B5) or
//   "ms", the largest unit that keeps the whole part non-zero, trailing
//   fractional zeros dropped ("1.5ms");
// - otherwise hours with "h" (only when at least one hour), minutes with "m"
//   (whenever hours are written, even "0m") and seconds with "s" (always,
//   with up to nine fractional digits, trailing zeros dropped): "24h0m0s",
//   "3m0s", "1m30.5s";
// - a negative duration has a leading '-'.
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads an optional sign and one or more groups of a decimal number (digits
// with an optional fraction) each followed by a unit: "ns", "us", "µs"
// (U+00B5), "μs" (U+03BC), "ms", "s", "m" or "h". Groups add up ("1h30m").
// "0", "+0" and "-0" are zero.
//
// Errors (input quoted as Go's %q would):
//   time: missing unit in duration "<input>"      a number without a unit
//   time: unknown unit "<unit>" in duration "<input>"
//   time: invalid duration "<input>"              empty text, a malformed
//                                                 number, or beyond the
//                                                 64-bit nanosecond range
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tosk
