// Reading JSON with simdjson's On Demand API: helpers shared by the codecs.
//
// simdjson needs its input followed by SIMDJSON_PADDING readable bytes;
// these helpers copy the text into a padded buffer first.
//
// Thread safety: each call uses its own parser (a thread-local one), so the
// functions may run concurrently on different threads. A `decode` callback
// must not call DecodeJson again on the same thread (the nested call gets a
// parser of its own, so this is safe but costs an allocation).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace tosk {

// An Error for a simdjson error code (its message text).
Error JsonError(simdjson::error_code code);

// Parses `json` and calls `decode` with the document. Returns decode's status,
// or the reader's error ("unexpected end of JSON input" for empty text).
// Text that is not UTF-8 is read as IterateRepairingUtf8 reads it.
Status DecodeJson(std::string_view json,
                  const std::function<Status(simdjson::ondemand::document&)>& decode);

// Starts reading `padded` with `parser` into `doc`. simdjson checks that the
// whole text is UTF-8 before it reads anything; when it is not, `padded` is
// replaced by its text with U+FFFD for each byte that begins no valid
// sequence (ReplaceInvalidUtf8), which is read instead: the text the
// peers' decoders see. Valid text is read in place, so only the repair copies
// (to at most three times the size). Returns simdjson's error, if any; values
// taken from `doc` point into `padded` as it is on return.
simdjson::error_code IterateRepairingUtf8(simdjson::ondemand::parser& parser,
                                          simdjson::padded_string& padded,
                                          simdjson::ondemand::document& doc);

// Lends the calling thread's simdjson parser for one text, or a fresh parser
// when the thread's is already lent (a reader used from within a reader). A
// parser keeps buffers sized for the largest text it has read; buffers grown
// beyond kKeepParserCapacity are released when the loan ends, so that one
// large text does not stay allocated. The bound is above the texts that come
// every day (a rare larger one, such as the full answer of a large home
// database, is read with buffers allocated for it alone) and low enough that
// the network thread and the router workers together keep little: at 1 MiB,
// the service's memory after a flood of large messages grew by up to
// 1.75 MiB; at 256 KiB by at most 0.75 MiB. Releasing at 64 KiB made the
// flood's status queries several times slower (buffers allocated and given
// back for many messages). Not to be moved between threads.
class BorrowedParser {
 public:
  static constexpr std::size_t kKeepParserCapacity = 256 << 10;
  BorrowedParser();
  ~BorrowedParser();
  BorrowedParser(const BorrowedParser&) = delete;
  BorrowedParser& operator=(const BorrowedParser&) = delete;
  simdjson::ondemand::parser& operator*() { return *parser_; }

 private:
  simdjson::ondemand::parser local_;
  simdjson::ondemand::parser* parser_;
  bool* busy_ = nullptr;  // the thread's flag, when its parser is lent
};

// The JSON text of `v` (object, array or scalar) without surrounding
// whitespace. Consumes `v`.
simdjson::simdjson_result<std::string_view> RawJsonText(simdjson::ondemand::value v);

// Strict number readers over a JSON token or a string's content:
// ParseInt64Text: optional '-', one or more digits, within int64 range.
// ParseFloatText: optional sign, digits with optional fraction and exponent
// (no "inf"/"nan"/hex), finite.
std::optional<int64_t> ParseInt64Text(std::string_view s);
std::optional<double> ParseFloatText(std::string_view s);

}  // namespace tosk
