/*
 * Builds kind-checked readers for settings members and drives them over a simdjson on-demand
 * document. Each factory pairs a key with a lambda that checks the JSON kind, treats null as
 * keeping the old value, and writes through the pointer it captured. ObjectField nests a list read
 * by the same member walk, each level extending the error path with ".key". DecodeJsonObject
 * accepts one object or null at the top and rejects any text after it.
 */
#include "framework/config/json_fields.h"

#include <limits>
#include <optional>

#include "tosk/json_members.h"
#include "tosk/json_reader.h"
#include "tosk/utils/ascii.h"

namespace framework::config {
namespace od = simdjson::ondemand;

namespace {

// With path "Config.log_level" and a number value the text reads "json: cannot unmarshal number
// into field Config.log_level of type string".
tosk::Error KindError(od::json_type kind, const std::string& path, std::string_view type) {
  return tosk::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                 JsonKindName(kind), path, type));
}

// Null consumes the value and tells the caller to keep the field.
tosk::Result<bool> ConsumeNull(od::value& v, od::json_type type) {
  // Any other kind returns false with v untouched, so the caller can still read it; a token typed
  // null that is no full null literal fails.
  if (type != od::json_type::null) return false;
  bool null = false;
  if (auto err = v.is_null().get(null); err) return tosk::Fail(tosk::JsonError(err));
  if (!null) return tosk::Fail(tosk::JsonError(simdjson::N_ATOM_ERROR));
  return true;
}

// A settings record's fields as the shared member reader sees them; `path`
// names the record in error texts.
class SettingsFields final : public tosk::FieldTable {
 public:
  // Holds references only, so the table must not outlive the ReadMembers call that builds it.
  SettingsFields(const std::string& path, const JsonFields& fields)
      : path_(path), fields_(fields) {}

  size_t FieldCount() const override { return fields_.size(); }
  std::string_view FieldKey(size_t index) const override { return fields_[index].key; }
  tosk::Status ReadField(size_t index, od::value value) override {
    const JsonField& f = fields_[index];
    // Reading key "workers" in record "Config.ghost_detection" reports errors under
    // "Config.ghost_detection.workers".
    return f.read(value, path_ + "." + f.key);
  }
  // Not called: settings are read with DuplicateKeys::kLastWins.
  void ResetField(size_t) override {}

 private:
  const std::string& path_;
  const JsonFields& fields_;
};

tosk::Status ReadMembers(od::object& obj, const std::string& path, const JsonFields& fields) {
  SettingsFields table(path, fields);
  return tosk::ReadMembers(obj, table,
                           {tosk::DuplicateKeys::kLastWins, tosk::UnreadMembers::kCheck});
}

tosk::Status ReadString(od::value& v, const std::string& path, std::string* out) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  auto null = ConsumeNull(v, type);
  if (!null) return tosk::Fail(null.error());
  if (*null) return tosk::Ok();
  if (type != od::json_type::string) return tosk::Fail(KindError(type, path, "string"));
  std::string_view s;
  if (auto err = v.get_string().get(s); err) return tosk::Fail(tosk::JsonError(err));
  // Copies the view, which points into the parser's buffer.
  out->assign(s);
  return tosk::Ok();
}

tosk::Status ReadInt32(od::value& v, const std::string& path, int32_t* out) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  auto null = ConsumeNull(v, type);
  if (!null) return tosk::Fail(null.error());
  if (*null) return tosk::Ok();
  if (type != od::json_type::number) return tosk::Fail(KindError(type, path, "int32"));
  // The raw token is checked as text so that a fraction or exponent can be told from an integer
  // and rejected rather than converted.
  const std::string_view literal = tosk::TrimJsonSpace(v.raw_json_token());
  bool integer = false;
  if (!tosk::IsJsonNumberLiteral(literal, integer))
    return tosk::Fail("json: invalid number literal");
  std::optional<int64_t> n;
  if (integer) n = tosk::ParseInt64Text(literal);
  // 2147483648 parses as int64 but exceeds the int32 maximum and fails; 5.0 is not integer, so n
  // stays empty and fails the same way.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return tosk::Fail(tosk::Error(fmt::format(
        "json: cannot unmarshal number {} into field {} of type int32", literal, path)));
  }
  *out = static_cast<int32_t>(*n);
  return tosk::Ok();
}

tosk::Status ReadObject(od::value& v, const std::string& path, const std::string& type_name,
                        const JsonFields& fields) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  auto null = ConsumeNull(v, type);
  if (!null) return tosk::Fail(null.error());
  if (*null) return tosk::Ok();
  // The nested record's name, not "object", appears as the type in this error.
  if (type != od::json_type::object) return tosk::Fail(KindError(type, path, type_name));
  od::object obj;
  if (auto err = v.get_object().get(obj); err) return tosk::Fail(tosk::JsonError(err));
  return ReadMembers(obj, path, fields);
}

}  // namespace

// Only the pointer is captured, so *out must outlive every read through the field.
JsonField StringField(std::string key, std::string* out) {
  return {std::move(key),
          [out](od::value& v, const std::string& path) { return ReadString(v, path, out); }};
}

JsonField Int32Field(std::string key, int32_t* out) {
  return {std::move(key),
          [out](od::value& v, const std::string& path) { return ReadInt32(v, path, out); }};
}

JsonField ObjectField(std::string key, std::string type_name, JsonFields fields) {
  // The nested list moves into the lambda, so the field owns its sub-fields while their pointers
  // still target the caller's record.
  return {std::move(key), [type_name = std::move(type_name), fields = std::move(fields)](
                              od::value& v, const std::string& path) {
            return ReadObject(v, path, type_name, fields);
          }};
}

tosk::Status DecodeJsonObject(std::string_view json, const std::string& type_name,
                              const JsonFields& fields) {
  return tosk::DecodeJson(json, [&](od::document& doc) -> tosk::Status {
    od::json_type type;
    if (auto err = doc.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
    // A top-level null is checked as a full literal and leaves every field unchanged.
    if (type == od::json_type::null) {
      bool null = false;
      if (auto err = doc.is_null().get(null); err) return tosk::Fail(tosk::JsonError(err));
      if (!null) return tosk::Fail(tosk::JsonError(simdjson::N_ATOM_ERROR));
    } else if (type != od::json_type::object) {
      return tosk::Fail(tosk::Error(fmt::format("json: cannot unmarshal {} into value of type {}",
                                                JsonKindName(type), type_name)));
    } else {
      od::object obj;
      if (auto err = doc.get_object().get(obj); err) return tosk::Fail(tosk::JsonError(err));
      // The top-level path is type_name alone, so member errors name "Config.key" style paths.
      if (auto st = ReadMembers(obj, type_name, fields); !st) return st;
    }
    // Nothing may follow the value.
    const char* rest = nullptr;
    // current_location succeeds only while unread input remains, so success here means text
    // follows the value.
    if (doc.current_location().get(rest) == simdjson::SUCCESS) {
      return tosk::Fail("json: invalid character after top-level value");
    }
    return tosk::Ok();
  });
}

}  // namespace framework::config
