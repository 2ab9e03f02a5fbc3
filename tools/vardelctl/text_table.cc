/*
 * Lays out rows of text in left-aligned columns. TextWidth counts characters by skipping UTF-8
 * continuation bytes. TableCell makes a cell printable. FormatColumns takes the column count from
 * the first line, finds each column's widest cell, and pads every cell except the last in each
 * line.
 */
#include "tools/vardelctl/text_table.h"

#include <algorithm>

namespace vardelctl {

std::size_t TextWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted; for
    // example, the two-byte "é" counts as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string TableCell(std::string_view s) {
  if (s.empty()) return "-";
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string FormatColumns(const std::vector<std::vector<std::string>>& lines) {
  if (lines.empty()) return "";
  const std::size_t columns = lines.front().size();
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& line : lines) {
    for (std::size_t c = 0; c < columns && c < line.size(); ++c) {
      widths[c] = std::max(widths[c], TextWidth(line[c]));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string_view cell = c < line.size() ? std::string_view(line[c]) : "";
      out += cell;
      // The last column gets no padding, so no line ends in spaces; every other cell is padded to
      // its column's width plus the two-space gap.
      if (c + 1 < columns) out.append(widths[c] - TextWidth(cell) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace vardelctl
