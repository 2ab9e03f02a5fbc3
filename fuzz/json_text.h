// Whether a fuzz input is JSON text, told by simdjson's DOM parser, which
// checks the whole grammar (the On Demand readers under test look only at
// what they read).
//
// The answer is none when the DOM parser cannot tell for the reader: the
// text is not valid UTF-8 (the readers may repair that), nests deeper than
// the DOM parser's limit, or holds a number that the DOM parser cannot
// convert (it does not tell those from malformed numbers).
#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace fuzz {

inline std::optional<bool> IsJsonText(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  static thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto err = parser.parse(text.data(), text.size()).get(root);
  // Numbers beyond the double or 64-bit range are JSON all the same.
  if (err == simdjson::DEPTH_ERROR || err == simdjson::NUMBER_ERROR) return std::nullopt;
  return err == simdjson::SUCCESS;
}

}  // namespace fuzz
