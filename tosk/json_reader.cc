/*
 * Parses JSON with the calling thread's simdjson On Demand parser and provides strict
 * text-to-number parsers. DecodeJson rejects blank text, borrows a parser through BorrowedParser,
 * copies the text into a padded buffer and iterates it. If that fails on invalid UTF-8, it retries
 * once with the repaired text, then hands the document to the callback. The parser goes back to
 * the thread when BorrowedParser is destroyed, which is after the callback returns. ParseInt64Text
 * and ParseFloatText check the grammar themselves before calling std::from_chars.
 */
#include "tosk/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "tosk/utils/ascii.h"
#include "tosk/utils/utf8.h"

namespace tosk {
namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// busy is true while a BorrowedParser holds this parser, so a nested loan on the same thread does
// not share it.
struct ThreadParser {
  simdjson::ondemand::parser parser{};
  bool busy = false;
};

ThreadParser& ThisThreadsParser() {
  thread_local ThreadParser p;
  return p;
}

}  // namespace

// parser_ starts at the member parser local_. When the thread's parser is already lent, the loan
// keeps local_ and busy_ stays null, so the destructor leaves the thread's flag alone.
BorrowedParser::BorrowedParser() : parser_(&local_) {
  ThreadParser& p = ThisThreadsParser();
  if (p.busy) return;
  p.busy = true;
  busy_ = &p.busy;
  parser_ = &p.parser;
}

BorrowedParser::~BorrowedParser() {
  if (busy_ == nullptr) return;
  // Assigning a new parser frees the grown buffers. A 256 KiB bound keeps the buffers after a 200
  // KiB text, while after a 300 KiB text the thread's parser has capacity 0.
  if (parser_->capacity() > kKeepParserCapacity) *parser_ = simdjson::ondemand::parser();
  *busy_ = false;
}

Error JsonError(simdjson::error_code code) {
  // EMPTY gets the same message DecodeJson gives for blank text, so both ways of reaching no input
  // read alike.
  if (code == simdjson::EMPTY) return Error("unexpected end of JSON input");
  return Error(std::string("json: ") + simdjson::error_message(code));
}

Status DecodeJson(std::string_view json,
                  const std::function<Status(simdjson::ondemand::document&)>& decode) {
  // A text of only whitespace, such as " \n", counts as empty and fails before any parser is
  // borrowed.
  if (TrimRight(json).empty()) return Fail("unexpected end of JSON input");
  BorrowedParser parser;
  // doc and every value taken from it point into padded, which lives until decode returns.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto err = IterateRepairingUtf8(*parser, padded, doc); err) return Fail(JsonError(err));
  return decode(doc);
}

simdjson::error_code IterateRepairingUtf8(simdjson::ondemand::parser& parser,
                                          simdjson::padded_string& padded,
                                          simdjson::ondemand::document& doc) {
  const simdjson::error_code err = parser.iterate(padded).get(doc);
  // Every other result, success included, is returned from the first pass. Only a UTF-8 error
  // triggers the repaired second pass.
  if (err != simdjson::UTF8_ERROR) return err;
  const std::string repaired = ReplaceInvalidUtf8(padded);
  // padded is replaced before the second iterate, so doc refers to the repaired copy and the
  // caller's padded holds that text on return.
  padded = simdjson::padded_string(repaired);
  return parser.iterate(padded).get(doc);
}

// Objects and arrays need raw_json to cover their whole text. A scalar's text is its single token.
simdjson::simdjson_result<std::string_view> RawJsonText(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type); err) return err;
  std::string_view raw;
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (auto err = v.get_object().get(o); err) return err;
      if (auto err = o.raw_json().get(raw); err) return err;
      break;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (auto err = v.get_array().get(a); err) return err;
      if (auto err = a.raw_json().get(raw); err) return err;
      break;
    }
    default:
      raw = v.raw_json_token();
      break;
  }
  return TrimRight(raw);
}

std::optional<int64_t> ParseInt64Text(std::string_view s) {
  const size_t digits_at = (!s.empty() && s[0] == '-') ? 1 : 0;
  // Rejects "" and "-" before any digit is checked.
  if (s.size() <= digits_at) return std::nullopt;
  for (size_t i = digits_at; i < s.size(); ++i) {
    // Rejects '+', spaces, '.' and exponents. Leading zeros pass, so "007" gives 7.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value outside int64, such as "9223372036854775808", fails here with result_out_of_range.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloatText(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  // The sign is stripped so that from_chars sees only the body, and it is applied at the end; "-0"
  // yields -0.0.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // digits [. digits] | . digits, then an optional exponent.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  // The position of the first non-zero digit among all mantissa digits, counting integer digits
  // then fraction digits. It stays -1 when every digit is zero.
  int first_nonzero = -1;  // index among all mantissa digits
  int mantissa_index = 0;
  auto digit = [&](size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (digit(i)) {
    if (first_nonzero < 0 && body[i] != '0') first_nonzero = mantissa_index;
    ++mantissa_index, ++int_digits, ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (digit(i)) {
      if (first_nonzero < 0 && body[i] != '0') first_nonzero = mantissa_index;
      ++mantissa_index, ++frac_digits, ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_neg = body[i] == '-';
      ++i;
    }
    if (!digit(i)) return std::nullopt;
    while (digit(i)) {
      // Digits past the cap still advance i but stop growing exp, which cannot overflow and is
      // still large enough to tell underflow from overflow.
      if (exp < 100000) exp = exp * 10 + (body[i] - '0');
      ++i;
    }
    if (exp_neg) exp = -exp;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to represent rounds to zero; too large is an error.
    if (first_nonzero < 0) return neg ? -0.0 : 0.0;
    // This is the decimal exponent of the first significant digit. For "0.00012e-400": 1 - 1 - 4 -
    // 400 = -404, which is negative, so it returns zero. For "12e400": 2 - 1 - 0 + 400 = 401, so
    // it returns nullopt.
    const int64_t magnitude = static_cast<int64_t>(int_digits) - 1 - first_nonzero + exp;
    if (magnitude < 0) return neg ? -0.0 : 0.0;
    return std::nullopt;
  }
  // A parse that stops early, or a result that is not finite, is rejected like text outside the
  // grammar.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace tosk
