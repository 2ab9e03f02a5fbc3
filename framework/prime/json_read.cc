/*
 * Reads JSON values from simdjson On Demand into strings, integers, floats, bools, times, stored
 * JSON text and records, under one set of rules. Every ReadValue first gets the kind through
 * internal::KindOf, fails with a message naming the target type when the kind does not fit, and on
 * null returns success. The scalar readers leave the output unchanged on null, while JsonValue and
 * JsonObject are reset. Records go through ReadFields, which wraps a FieldReader table for
 * tosk::ReadMembers. ParseValue is the entry point for text: it wraps the text in an array, hands
 * the single element to a callback and rejects anything after it.
 */
#include "framework/prime/json_read.h"

#include <algorithm>
#include <limits>

#include "tosk/json_members.h"
#include "tosk/json_reader.h"
#include "tosk/utils/ascii.h"

namespace framework::prime {

// Builds values from text that the reader has already checked.
class JsonValueReader {
 public:
  // This file calls Value and Object only with the output of CompactText, which has already
  // checked and compacted the text.
  static JsonValue Value(std::string compact) {
    return JsonValue::FromCheckedText(std::move(compact));
  }
  static JsonObject Object(std::string compact) {
    return JsonObject(JsonValue::FromCheckedText(std::move(compact)));
  }
};

namespace {

using Kind = JsonValue::Kind;
namespace od = simdjson::ondemand;

// The number token of `v`, checked against the JSON grammar.
tosk::Result<std::string_view> NumberToken(JsonIn& v, std::string_view into) {
  // The On Demand type is judged from the value's first character, so the kind check alone does
  // not prove a valid number; the trimmed token is checked in full, and a malformed literal fails
  // with its own text in the message.
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind != Kind::kNumber) return tosk::Fail(internal::KindError(*kind, into));
  const std::string_view token = tosk::TrimJsonSpace(v.raw_json_token());
  if (!IsJsonNumberText(token)) {
    return tosk::Fail(fmt::format("json: invalid number literal {}", token));
  }
  return token;
}

// A '.', 'e' or 'E' anywhere in the token fails the read before any parsing, so "3.0" and "1e2"
// are rejected as integers. Range is checked after parsing as int64: "2147483648" parses, is above
// the int32 maximum and fails with the same message as an unparsable token.
tosk::Result<int64_t> ReadInteger(JsonIn& v, std::string_view into, int64_t min, int64_t max) {
  auto token = NumberToken(v, into);
  if (!token) return tosk::Fail(token.error());
  std::optional<int64_t> n;
  if (token->find_first_of(".eE") == std::string_view::npos) n = tosk::ParseInt64Text(*token);
  if (!n || *n < min || *n > max) {
    return tosk::Fail(fmt::format("json: cannot unmarshal number {} into {}", *token, into));
  }
  return *n;
}

}  // namespace

namespace internal {

tosk::Error ParseError(simdjson::error_code code) { return tosk::JsonError(code); }

// Maps the On Demand type to Kind.
tosk::Result<Kind> KindOf(JsonIn& v) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(ParseError(err));
  switch (type) {
    case od::json_type::array:
      return Kind::kArray;
    case od::json_type::object:
      return Kind::kObject;
    case od::json_type::number:
      return Kind::kNumber;
    case od::json_type::string:
      return Kind::kString;
    case od::json_type::boolean:
      return Kind::kBool;
    case od::json_type::null:
      // A value typed as null is accepted only if its trimmed raw token is exactly "null"; any
      // other literal with that type fails as invalid.
      if (tosk::TrimJsonSpace(v.raw_json_token()) != "null") {
        return tosk::Fail(
            fmt::format("json: invalid literal {}", tosk::TrimJsonSpace(v.raw_json_token())));
      }
      return Kind::kNull;
  }
  // Reached only for a json_type value outside the cases above.
  return tosk::Fail("json: unknown value kind");
}

tosk::Error KindError(Kind got, std::string_view into) {
  return tosk::Error::Format("json: cannot unmarshal {} into {}", KindName(got), into);
}

// A single leading '+' is dropped, and a '-' right after it is rejected, so "+12" reads as 12 but
// "+-5" fails. A value outside int32, such as "3000000000", yields nullopt.
std::optional<int32_t> ParseInt32Key(std::string_view key) {
  if (!key.empty() && key[0] == '+') {
    key.remove_prefix(1);
    if (!key.empty() && key[0] == '-') return std::nullopt;
  }
  auto n = tosk::ParseInt64Text(key);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*n);
}

// Type-erased list loop: the elements are counted first so that prepare can size the output, and
// then each one is read in order. A failing item's error is prefixed with its position, for
// example "[2]: ".
tosk::Status ForEachElement(JsonIn v, void* out, void (*prepare)(void* out, size_t count),
                            tosk::Status (*read_item)(void* out, JsonIn element)) {
  od::array arr;
  if (auto err = v.get_array().get(arr); err) return tosk::Fail(ParseError(err));
  size_t count = 0;
  if (auto err = arr.count_elements().get(count); err) return tosk::Fail(ParseError(err));
  prepare(out, count);
  size_t index = 0;
  for (auto element : arr) {
    JsonIn ev;
    if (auto err = std::move(element).get(ev); err) return tosk::Fail(ParseError(err));
    if (auto s = read_item(out, ev); !s) {
      return tosk::Fail(tosk::Error::Wrapf(s.error(), "[{}]: ", index));
    }
    ++index;
  }
  return tosk::Ok();
}

// Passing a null prepare skips counting the fields. Keys are unescaped before read_member sees
// them, and every member is passed on, duplicates included and in document order. Errors from
// read_member are returned without a prefix.
tosk::Status ForEachMember(JsonIn v, void* out, void (*prepare)(void* out, size_t count),
                           tosk::Status (*read_member)(void* out, std::string_view key,
                                                       JsonIn value)) {
  od::object obj;
  if (auto err = v.get_object().get(obj); err) return tosk::Fail(ParseError(err));
  if (prepare != nullptr) {
    size_t count = 0;
    if (auto err = obj.count_fields().get(count); err) return tosk::Fail(ParseError(err));
    prepare(out, count);
  }
  for (auto member : obj) {
    od::field field;
    std::string_view key;
    if (auto err = std::move(member).get(field); err) return tosk::Fail(ParseError(err));
    if (auto err = field.unescaped_key().get(key); err) return tosk::Fail(ParseError(err));
    if (auto s = read_member(out, key, field.value()); !s) return s;
  }
  return tosk::Ok();
}

}  // namespace internal

// Null leaves out unchanged; only a JSON string is accepted, and its unescaped contents replace
// out.
tosk::Status ReadValue(JsonIn v, std::string& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  if (*kind != Kind::kString) return tosk::Fail(internal::KindError(*kind, "string"));
  std::string_view s;
  if (auto err = v.get_string().get(s); err) return tosk::Fail(internal::ParseError(err));
  out.assign(s);
  return tosk::Ok();
}

tosk::Status ReadValue(JsonIn v, int32_t& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  // The int64 bounds of ReadInteger are narrowed to int32, so the cast below cannot truncate.
  auto n = ReadInteger(v, "int32", std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max());
  if (!n) return tosk::Fail(n.error());
  out = static_cast<int32_t>(*n);
  return tosk::Ok();
}

tosk::Status ReadValue(JsonIn v, int64_t& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  auto n = ReadInteger(v, "int64", std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
  if (!n) return tosk::Fail(n.error());
  out = *n;
  return tosk::Ok();
}

tosk::Status ReadValue(JsonIn v, double& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  auto token = NumberToken(v, "float64");
  if (!token) return tosk::Fail(token.error());
  // Any token that passes the grammar check is handed to ParseFloatText; if that fails, the error
  // quotes the token and names float64.
  auto d = tosk::ParseFloatText(*token);
  if (!d) return tosk::Fail(fmt::format("json: cannot unmarshal number {} into float64", *token));
  out = *d;
  return tosk::Ok();
}

tosk::Status ReadValue(JsonIn v, bool& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  if (*kind != Kind::kBool) return tosk::Fail(internal::KindError(*kind, "bool"));
  bool b = false;
  if (auto err = v.get_bool().get(b); err) return tosk::Fail(internal::ParseError(err));
  out = b;
  return tosk::Ok();
}

// Only a string that parses as strict RFC 3339 is accepted; a number or bool fails with a kind
// error naming "time".
tosk::Status ReadValue(JsonIn v, tosk::Time& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  if (*kind != Kind::kString) return tosk::Fail(internal::KindError(*kind, "time"));
  std::string_view s;
  if (auto err = v.get_string().get(s); err) return tosk::Fail(internal::ParseError(err));
  auto t = tosk::ParseRFC3339(s, tosk::TimeSyntax::kStrict);
  if (!t) return tosk::Fail(fmt::format("json: cannot parse \"{}\" as an RFC 3339 time", s));
  out = *t;
  return tosk::Ok();
}

namespace {

// Takes the raw text of the whole current value and compacts it, checking it on the way; text that
// fails the check is reported as invalid JSON.
tosk::Result<std::string> CompactText(JsonIn& v) {
  std::string_view raw;
  if (auto err = tosk::RawJsonText(v).get(raw); err) {
    return tosk::Fail(internal::ParseError(err));
  }
  std::string compact;
  compact.reserve(raw.size());
  if (!AppendCompactChecked(raw, compact)) return tosk::Fail("json: invalid JSON text");
  return compact;
}

}  // namespace

// Unlike the scalar readers, null resets out to an empty JsonValue. Every other kind, arrays and
// objects included, is stored as compact text.
tosk::Status ReadValue(JsonIn v, JsonValue& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) {
    out = JsonValue();
    return tosk::Ok();
  }
  auto text = CompactText(v);
  if (!text) return tosk::Fail(text.error());
  out = JsonValueReader::Value(std::move(*text));
  return tosk::Ok();
}

// Accepts only an object or null; null resets out to an empty JsonObject.
tosk::Status ReadValue(JsonIn v, JsonObject& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) {
    out = JsonObject();
    return tosk::Ok();
  }
  if (*kind != Kind::kObject) return tosk::Fail(internal::KindError(*kind, "object"));
  auto text = CompactText(v);
  if (!text) return tosk::Fail(text.error());
  out = JsonValueReader::Object(std::move(*text));
  return tosk::Ok();
}

namespace {

// A record's fields as the shared member reader sees them; errors are
// prefixed with the record and key.
class RecordFields final : public tosk::FieldTable {
 public:
  // The table borrows the record, the name and the field array, so all three must outlive the call
  // to tosk::ReadMembers.
  RecordFields(void* record, std::string_view name, const FieldReader* fields, size_t count)
      : record_(record), name_(name), fields_(fields), count_(count) {}

  size_t FieldCount() const override { return count_; }
  std::string_view FieldKey(size_t index) const override { return fields_[index].key; }
  // A field's error gets the record and key as a prefix, for example "Room.name: " before the
  // inner message.
  tosk::Status ReadField(size_t index, JsonIn value) override {
    if (auto s = fields_[index].read(value, record_); !s) {
      return tosk::Fail(tosk::Error::Wrapf(s.error(), "{}.{}: ", name_, fields_[index].key));
    }
    return tosk::Ok();
  }
  // Delegates to the field's own reset callback; tosk::ReadMembers decides when it is called.
  void ResetField(size_t index) override { fields_[index].reset(record_); }

 private:
  // Untyped pointer to the record, handed back to each FieldReader callback, which knows its real
  // type.
  void* record_;
  std::string_view name_;
  const FieldReader* fields_;
  size_t count_;
};

}  // namespace

// A null record returns success without touching the record. Any kind other than object fails,
// with the record name as the target. Members are matched through RecordFields with the first
// duplicate kept and unknown keys skipped.
tosk::Status ReadFields(JsonIn v, void* record, std::string_view name, const FieldReader* fields,
                        size_t count) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == Kind::kNull) return tosk::Ok();
  if (*kind != Kind::kObject) return tosk::Fail(internal::KindError(*kind, name));
  od::object obj;
  if (auto err = v.get_object().get(obj); err) return tosk::Fail(internal::ParseError(err));
  RecordFields table(record, name, fields, count);
  return tosk::ReadMembers(obj, table,
                           {tosk::DuplicateKeys::kFirstWins, tosk::UnreadMembers::kSkip});
}

tosk::Status ParseValue(std::string_view json, const std::function<tosk::Status(JsonIn)>& read) {
  // Empty or whitespace-only text is rejected here, because once wrapped it would become a valid
  // empty array.
  if (tosk::TrimJsonSpace(json).empty()) return tosk::Fail("unexpected end of JSON input");
  // The text is read as the only element of an array, so that a scalar is a
  // value like any other; the element count and the end of the document
  // are checked below, so the brackets cannot pair with the text's own.
  simdjson::padded_string padded(json.size() + 2);
  char* data = padded.data();
  data[0] = '[';
  std::copy(json.begin(), json.end(), data + 1);
  data[json.size() + 1] = ']';

  tosk::BorrowedParser parser;

  od::document doc;
  if (auto err = tosk::IterateRepairingUtf8(*parser, padded, doc); err) {
    return tosk::Fail(internal::ParseError(err));
  }
  od::array arr;
  if (auto err = doc.get_array().get(arr); err) return tosk::Fail(internal::ParseError(err));
  size_t count = 0;
  // A second element means the text held more than one value; for example "1,2" becomes "[1,2]"
  // and fails here.
  for (auto element : arr) {
    if (count++ > 0) return tosk::Fail("json: invalid character after top-level value");
    JsonIn v;
    if (auto err = std::move(element).get(v); err) return tosk::Fail(internal::ParseError(err));
    // The callback's error is returned as it is, with no prefix.
    if (auto s = read(v); !s) return s;
  }
  // No element means the text closed the wrapping array early, as with "][", which becomes "[][]".
  if (count == 0) return tosk::Fail("json: invalid character after top-level value");
  const char* rest = nullptr;
  // Getting a location succeeds only while the document has content left after the wrapping array.
  // For example "1] [2" becomes "[1] [2]": the loop sees one element, and " [2]" remains, so the
  // read fails.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return tosk::Fail("json: invalid character after top-level value");
  }
  return tosk::Ok();
}

}  // namespace framework::prime
