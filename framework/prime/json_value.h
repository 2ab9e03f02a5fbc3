// Generic JSON values of home-database records, kept as text.
//
// Parts of a record that the service stores without interpreting them (a
// device's "param", a service's "props", a state value) are held as their
// JSON text: compact (no whitespace outside strings), otherwise exactly as
// received, so member order, duplicate members and the spelling of numbers
// are kept. They are converted on demand (DecodeValue in
// framework/prime/json_read.h) under the strict reading rules.
//
// JsonValue holds any JSON value; JsonObject holds a JSON object or null.
// A default-constructed value is JSON null, which also stands for "absent".
// The text of a value is always valid JSON: every way of making one checks it.
//
// Thread safety: immutable after construction; const methods may run
// concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace framework::prime {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // JSON null.
  JsonValue() = default;

  // Checks that `json` is one complete JSON value (whitespace around it is
  // allowed, also inside it; strings must be valid UTF-8) and keeps its
  // compact form. Errors: "unexpected end of JSON input" for blank text,
  // "json: invalid JSON text" for anything else that is not one JSON value.
  static tosk::Result<JsonValue> Parse(std::string_view json);

  bool IsNull() const { return text_.empty(); }
  Kind GetKind() const;

  // The compact JSON text; "null" for null.
  std::string_view Text() const { return text_.empty() ? std::string_view("null") : text_; }

  // For an object: the value of the first member whose key equals `key`
  // exactly (keys are compared after unescaping). None when this is not an
  // object or has no such member.
  std::optional<JsonValue> Member(std::string_view key) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.text_ == b.text_; }

 protected:
  // Takes `compact`, which the caller has already checked to be compact,
  // valid JSON; "null" is stored as the empty text.
  static JsonValue FromCheckedText(std::string compact);

  friend class JsonValueReader;

 private:
  std::string text_;  // empty for null
};

// A JSON object, or null.
class JsonObject : public JsonValue {
 public:
  JsonObject() = default;

  // As JsonValue::Parse; a value that is neither an object nor null fails
  // with "json: cannot unmarshal <kind> into object".
  static tosk::Result<JsonObject> Parse(std::string_view json);

 private:
  explicit JsonObject(JsonValue v) : JsonValue(std::move(v)) {}
  friend class JsonValueReader;
};

// The name of a kind as used in reading errors: "null", "bool", "number",
// "string", "array", "object".
std::string_view KindName(JsonValue::Kind kind);

// True when `text` is exactly one JSON number token (RFC 8259 grammar: no
// leading zeros, no leading '+', no bare '.').
bool IsJsonNumberText(std::string_view text);

// Appends the compact form of `json` to `out` when it is exactly one valid
// JSON value (surrounding whitespace allowed; at most 256 nested arrays and
// objects) and returns true; otherwise returns false and
// leaves `out` with unspecified additions. UTF-8 is not checked here.
bool AppendCompactChecked(std::string_view json, std::string& out);

}  // namespace framework::prime
