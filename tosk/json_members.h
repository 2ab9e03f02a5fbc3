// Reading the members of a JSON object into the fields of a record: the one
// walk from member name to field that the record readers share (the
// home-database records and the adapters' connectivity reports through
// framework/prime/json_read.h, the settings files through
// framework/config/json_fields.h).
//
// A record describes its fields as a FieldTable: a key per field, how to read
// a member's value into a field and how to clear one. ReadMembers walks the
// object once. A member names the first field whose key equals its key
// exactly or, when there is none, the first field whose key differs only in
// ASCII letter case (a "folded" member). An exact member always wins over a
// folded one, whatever their order. Among members of equal standing that
// name the same field, MemberRules::duplicates decides:
//
// - DuplicateKeys::kFirstWins (the home-database records and connectivity
//   reports, and the default): the first exact member is read and later
//   exact ones are passed over; without an exact member the first folded one
//   is read. A folded member read before an exact one comes is provisional:
//   when the exact member comes the field is cleared (ResetField) and read
//   again, and a failure of the folded member only counts when no exact
//   member follows (the field is cleared then too). Of several such
//   failures, the one of the earliest member is returned.
// - DuplicateKeys::kLastWins (the settings files): every member that names a
//   field is read in turn, except folded ones after an exact one, so a later
//   member writes over what an earlier one wrote (a nested record that is
//   read into in place merges member by member). The first failure ends the
//   read. Settings files are edited by hand, where adding a member below an
//   old one to override it is a natural edit, and they have always been read
//   this way, so the files in place may rely on it.
//
// Members that no field reads (no field named, or passed over by the rule
// above) are, by MemberRules::unread:
// - UnreadMembers::kSkip: passed over by their structure only (simdjson
//   On Demand does not look into them);
// - UnreadMembers::kCheck: walked in full by CheckJsonValue, so malformed
//   JSON anywhere in the text fails the read.
//
// Errors are those of ReadField, unchanged, or simdjson's (JsonError), or
// those of CheckJsonValue. Member keys have their escapes decoded before they
// are compared.
//
// Thread safety: ReadMembers holds no state of its own; a table is used by one
// read at a time.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "tosk/error.h"
#include "tosk/json_reader.h"

namespace tosk {

enum class DuplicateKeys : uint8_t { kFirstWins, kLastWins };

enum class UnreadMembers : uint8_t { kSkip, kCheck };

struct MemberRules {
  DuplicateKeys duplicates = DuplicateKeys::kFirstWins;
  UnreadMembers unread = UnreadMembers::kSkip;
};

// The fields of one record as ReadMembers sees them, by index 0..FieldCount().
class FieldTable {
 public:
  virtual size_t FieldCount() const = 0;
  virtual std::string_view FieldKey(size_t index) const = 0;
  // Reads a member's value into field `index`; its error is returned by
  // ReadMembers as it is.
  virtual Status ReadField(size_t index, simdjson::ondemand::value value) = 0;
  // Clears field `index` (DuplicateKeys::kFirstWins only: a folded member's
  // value is dropped).
  virtual void ResetField(size_t index) = 0;

 protected:
  ~FieldTable() = default;
};

// The member walk under ReadMembers, for readers whose members are not a
// fixed set of fields (maps, or keys matched by rules of their own): calls
// `visit(key, value)` (key: std::string_view with its escapes decoded,
// value: simdjson::ondemand::value&, returning Status) for each member of
// `object` in order. Stops at and returns the first failure of `visit`;
// a malformed member fails with simdjson's error (JsonError). A member whose
// value `visit` does not read is passed over by its structure only.
template <typename F>
Status ForEachMember(simdjson::ondemand::object& object, F&& visit) {
  for (auto member : object) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (auto err = std::move(member).get(field); err) return Fail(JsonError(err));
    if (auto err = field.unescaped_key().get(key); err) return Fail(JsonError(err));
    simdjson::ondemand::value value = field.value();
    if (auto st = visit(key, value); !st) return st;
  }
  return Ok();
}

// Reads the members of `object` into `fields` by `rules` (see above).
Status ReadMembers(simdjson::ondemand::object& object, FieldTable& fields, MemberRules rules = {});

// Walks `value` in full and fails on malformed JSON: keys and strings must
// decode, numbers must follow the JSON grammar ("json: invalid number
// literal"), literals must be whole ("true", "false", "null"), and arrays and
// objects may nest at most 256 deep counting `value` as depth 1 ("json:
// exceeded max depth"). Other errors are simdjson's (JsonError).
Status CheckJsonValue(simdjson::ondemand::value& value);

// Whether `text` is a number by the JSON grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; `integer` is set to whether
// it has neither a fraction nor an exponent.
bool IsJsonNumberLiteral(std::string_view text, bool& integer);

}  // namespace tosk
