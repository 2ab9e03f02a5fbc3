/*
 * QuoteText reads bytes as unsigned char, so bytes from 0x80 up compare as large values and take
 * the \xNN path.
 */
#include "tosk/utils/ascii.h"

namespace tosk {

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x7f || c < 0x20) {
      out += "\\x";
      // High nibble first, so byte 0x1b becomes \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tosk
