// UTF-8 checks and the repair of received text that is not UTF-8.
//
// The hub's other services read JSON with a decoder that takes each byte not
// beginning a valid UTF-8 sequence as U+FFFD and reads on, so a peer may send
// a name in Latin-1 and expect it read, not refused. ReplaceInvalidUtf8 gives
// the text those decoders see. A sequence is valid by the rules of Go's
// utf8.DecodeRune: no overlong forms (C0, C1, E0 80..9F, F0 80..8F), no
// surrogates (ED A0..BF), nothing above U+10FFFF (F4 90.., F5..FF), no
// sequence cut short by the end of the text or by a byte that is not a
// continuation byte.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tosk {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// True when `s` is entirely valid UTF-8 (the empty text is).
bool IsValidUtf8(std::string_view s);

// The length (1 to 4) of the valid UTF-8 sequence that begins at s[i], or 0
// when the byte there does not begin one. Requires i < s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// `s` with every byte that does not begin a valid UTF-8 sequence replaced by
// U+FFFD, one replacement per byte, reading on at the next byte: "\xE2\x82"
// cut short gives two, the surrogate "\xED\xA0\x80" three. Valid sequences
// are kept byte for byte, so valid text comes back unchanged. The result is
// at most three times as long as `s`.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace tosk
