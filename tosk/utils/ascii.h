// Small ASCII text helpers shared by the JSON readers and error texts.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tosk {

// True for the JSON whitespace characters: space, tab, line feed, carriage
// return.
constexpr bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `s` without leading and trailing JSON whitespace.
constexpr std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII case-insensitive equality: how object keys are matched when no key
// is equal exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `s` in double quotes for an error text: printable ASCII as is (with '"'
// and '\\' escaped), every other byte (controls, DEL, non-ASCII) as \xNN, so
// that no received text can break a log line or a reply.
std::string QuoteText(std::string_view s);

}  // namespace tosk
