// Strict RFC 3339 time stamps, as the home database writes them.
//
// The only accepted form is
//
//   YYYY-MM-DD "T" hh:mm:ss [ "." fraction ] ( "Z" | ("+" | "-") hh:mm )
//
// with every field of exactly that many digits and in range (month 01-12, the
// day within its month, hour 00-23, minutes and seconds 00-59, offset hours
// 00-23 and minutes 00-59). The fraction has one or more digits; digits after
// the ninth are ignored. Nothing may precede or follow the stamp. This is
// stricter than tosk::ParseTime, which also reads the space-separated and
// colon-less zone forms.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string_view>

#include "tosk/utils/time.h"

namespace framework::prime {

// The instant written in `text`, keeping its offset; none when `text` is not
// a time stamp of the form above.
std::optional<tosk::Time> ParseRFC3339(std::string_view text);

}  // namespace framework::prime
