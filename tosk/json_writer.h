// A small streaming JSON writer.
//
// Output matches Go's encoding/json byte for byte for the values it writes:
// - compact style: no spaces at all ({"a":1,"b":[true,null]});
// - indented style: json.MarshalIndent(v, "", "\t") layout, one member or
//   element per line, TAB indentation, "key": value with one space, empty
//   objects and arrays as {} and [], no trailing line break.
// Strings are escaped as Go does: \" \\ \n \r \t, other control characters
// and U+2028/U+2029 as \u00XX / \u2028 / \u2029, '<' '>' '&' as \u003c
// \u003e \u0026, and every invalid UTF-8 byte becomes \ufffd.
// Integers are written in decimal; floating-point numbers in the shortest
// form that reads back to the same value, in plain decimal notation for
// 1e-6 <= |x| < 1e21 and otherwise in exponent notation like 1e-07 -> "1e-7",
// "1.5e-7", "1e+21". A non-finite number makes the writer fail: Finish()
// returns the error "json: unsupported value: <NaN|+Inf|-Inf>".
//
// Callers write map members in ascending key order themselves; the Map
// helpers do it for std::map (whose order is ascending byte order).
//
// The writer does not check the call sequence beyond what it needs to place
// separators: a caller that writes a value where a key is expected produces
// invalid JSON.
//
// Thread safety: one writer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk/error.h"

namespace tosk {

// The escaping rules of AppendJsonString.
enum class JsonEscaping {
  // As Go's encoder (the rules described above): what JSON requires, plus
  // '<' '>' '&' and U+2028/U+2029, and every invalid UTF-8 byte becomes
  // \ufffd. Everything on the bus is written this way.
  kGo,
  // Only what JSON requires: \" \\ \n \r \t and the other control
  // characters below 0x20 as \u00XX; every other byte (0x7f, '<' '>' '&',
  // U+2028/U+2029, invalid UTF-8) is copied as it is. The log's JSON lines
  // and the quoted values of its text lines are written this way, so that a
  // log line keeps the bytes it was given.
  kMinimal,
};

// Appends `s` as a quoted, escaped JSON string by `escaping`. Plain text (no
// byte that needs escaping or UTF-8 checking) is found eight bytes at a time
// and copied in one piece; the bytes are those described above either way.
// `s` must not point into `out`.
void AppendJsonString(std::string& out, std::string_view s,
                      JsonEscaping escaping = JsonEscaping::kGo);

// Appends `v` in the number form described above. Returns false (and appends
// nothing) when `v` is not finite.
bool AppendJsonDouble(std::string& out, double v);

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };

  explicit JsonWriter(Style style = Style::kCompact);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The key of the next object member.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Records a failure (see Finish) and writes null when `v` is not finite.
  void Double(double v);
  void Bool(bool v);
  void Null();

  // Inserts `json`, a complete JSON value, as the next value. In compact
  // style it is inserted byte for byte; in indented style it is re-laid out
  // (whitespace outside strings dropped, then indented) as Go does for raw
  // messages. `json` must be valid JSON; it is not checked.
  void Raw(std::string_view json);

  // Key(key) followed by the value.
  void Member(std::string_view key, std::string_view s) { Key(key), String(s); }
  void Member(std::string_view key, const char* s) { Key(key), String(s); }
  void Member(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Member(std::string_view key, int32_t v) { Key(key), Int(v); }
  void Member(std::string_view key, double v) { Key(key), Double(v); }
  void Member(std::string_view key, bool v) { Key(key), Bool(v); }

  // Arrays and maps of the plain kinds; maps in ascending key order.
  void StringArray(const std::vector<std::string>& v);
  void IntArray(const std::vector<int64_t>& v);
  void DoubleArray(const std::vector<double>& v);
  void BoolArray(const std::vector<bool>& v);
  void StringMap(const std::map<std::string, std::string>& m);
  void IntMap(const std::map<std::string, int64_t>& m);
  void DoubleMap(const std::map<std::string, double>& m);
  void BoolMap(const std::map<std::string, bool>& m);

  // Any std::map in key order: `write_value(writer, value)` writes each value.
  template <typename V, typename F>
  void Map(const std::map<std::string, V>& m, F&& write_value) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      write_value(*this, v);
    }
    EndObject();
  }

  // Any std::vector: `write_value(writer, element)` writes each element.
  template <typename V, typename F>
  void Array(const std::vector<V>& v, F&& write_value) {
    BeginArray();
    for (const auto& e : v) write_value(*this, e);
    EndArray();
  }

  // Makes room for `bytes` of text in all (a caller that knows the size of
  // what it writes saves the copies of growing the text step by step).
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  // True while no non-finite number has been written.
  bool Ok() const { return !error_.has_value(); }

  // The text written so far (complete once every object/array is closed).
  const std::string& Text() const { return out_; }

  // The text, or the first error recorded ("json: unsupported value: NaN").
  // Leaves the writer empty.
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void Newline();
  void Open(char c);
  void Close(char c);

  struct Level {
    bool object;
    bool empty;
  };

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Go's json.Compact (escape_html=false) / json.Indent(prefix "", indent
// "\t") of a valid JSON text, appended to `out`.
void AppendCompactJson(std::string& out, std::string_view json);
void AppendIndentedJson(std::string& out, std::string_view json, int depth);

}  // namespace tosk
