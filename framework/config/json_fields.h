// Reading settings records from JSON objects, member by member.
//
// A record lists its members as JsonFields (key and reader). DecodeJsonObject
// walks the object once with tosk::ReadMembers (tosk/json_members.h) and hands
// each member to the field whose key equals it exactly or, when no field's key
// is equal, to the field whose key differs only in (ASCII) letter case. An
// exact key always wins over a key in other letter case, whatever their
// order; among equal candidates the LAST one wins (DuplicateKeys::kLastWins,
// unlike the home-database records): /etc/vardel/config.json is edited by
// hand, where adding a member below an old one to override it is a natural
// edit, and the files in place have always been read this way, so another rule
// could change the settings a hub runs with. A nested object named twice is read twice into the
// same record, so its members merge. Members that no field reads are checked
// for valid JSON and ignored (UnreadMembers::kCheck).
// A JSON null leaves the field as it was, and so does an absent key. Text
// that is not UTF-8 is read with U+FFFD for each byte that begins no valid
// sequence (tosk::DecodeJson).
//
// Errors (a wrong JSON kind or an out-of-range number fails the whole read):
//   json: cannot unmarshal <kind> into value of type <Type>
//   json: cannot unmarshal <kind> into field <Type>.<key> of type <type>
//   json: cannot unmarshal number <literal> into field <Type>.<key> of type int32
//   json: <reader's text for malformed JSON>
// <kind> is one of string, number, bool, array, object. String values never
// appear in an error text.
//
// Thread safety: the functions hold no state; the fields write to the
// variables they were made with, so one read at a time per record.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk/error.h"

namespace framework::config {

// The name of a JSON kind in error texts: "array", "object", "number",
// "string", "bool", "null".
inline std::string_view JsonKindName(simdjson::ondemand::json_type type) {
  namespace od = simdjson::ondemand;
  switch (type) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

struct JsonField {
  std::string key;
  // Reads the member's value; `path` names the member in error texts
  // ("Config.ghost_detection.workers").
  std::function<tosk::Status(simdjson::ondemand::value& value, const std::string& path)> read;
};
using JsonFields = std::vector<JsonField>;

// A JSON string into `*out`.
JsonField StringField(std::string key, std::string* out);

// A JSON integer within the 32-bit signed range into `*out`; a number with
// a fraction or an exponent fails.
JsonField Int32Field(std::string key, int32_t* out);

// A nested JSON object read by `fields`; `type_name` names it in errors.
JsonField ObjectField(std::string key, std::string type_name, JsonFields fields);

// Decodes the JSON text `json`, which must hold one object (or null, which
// changes nothing) and nothing after it, through `fields`. `type_name` names
// the record in errors. On failure some fields may already be written:
// callers that must stay unchanged read into a copy.
tosk::Status DecodeJsonObject(std::string_view json, const std::string& type_name,
                              const JsonFields& fields);

}  // namespace framework::config
