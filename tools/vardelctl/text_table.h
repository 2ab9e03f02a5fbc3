// Aligned text columns for the tables vardelctl prints (status, history).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vardelctl {

// Number of characters of UTF-8 text (continuation bytes not counted).
std::size_t TextWidth(std::string_view s);

// A cell as shown: "-" for empty text; control characters (a peer could send
// terminal escape sequences) replaced by '?'.
std::string TableCell(std::string_view s);

// The lines (the header first), columns as wide as their widest cell
// (counted in characters) and two spaces apart, one line per row, each
// ending in a line break; no trailing spaces. Cells are printed as given
// (pass them through TableCell first). Every line has the header's number
// of cells; missing cells are empty.
std::string FormatColumns(const std::vector<std::vector<std::string>>& lines);

}  // namespace vardelctl
