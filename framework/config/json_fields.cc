#include "framework/config/json_fields.h"

#include <limits>
#include <optional>

#include "tosk/json_reader.h"
#include "tosk/utils/ascii.h"

namespace framework::config {
namespace od = simdjson::ondemand;

namespace {

// The deepest nesting of arrays and objects accepted in members nobody reads.
constexpr size_t kMaxDepth = 256;

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// `integer` tells whether there is neither a fraction nor an exponent.
bool IsJsonNumber(std::string_view s, bool& integer) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  integer = true;
  if (i < s.size() && s[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

tosk::Error KindError(od::json_type kind, const std::string& path, std::string_view type) {
  return tosk::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                 JsonKindName(kind), path, type));
}

// Walks a value that no field reads, so that malformed JSON anywhere in the
// text fails the read.
tosk::Status SkipValue(od::value& v, size_t depth) {
  if (depth > kMaxDepth) return tosk::Fail("json: exceeded max depth");
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj); err) return tosk::Fail(tosk::JsonError(err));
      for (auto member : obj) {
        od::field field;
        std::string_view key;
        if (auto err = std::move(member).get(field); err) return tosk::Fail(tosk::JsonError(err));
        if (auto err = field.unescaped_key().get(key); err) {
          return tosk::Fail(tosk::JsonError(err));
        }
        od::value inner = field.value();
        if (auto st = SkipValue(inner, depth + 1); !st) return st;
      }
      return tosk::Ok();
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr); err) return tosk::Fail(tosk::JsonError(err));
      for (auto element : arr) {
        od::value inner;
        if (auto err = std::move(element).get(inner); err) return tosk::Fail(tosk::JsonError(err));
        if (auto st = SkipValue(inner, depth + 1); !st) return st;
      }
      return tosk::Ok();
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s); err) return tosk::Fail(tosk::JsonError(err));
      return tosk::Ok();
    }
    case od::json_type::number: {
      bool integer = false;
      if (!IsJsonNumber(tosk::TrimJsonSpace(v.raw_json_token()), integer)) {
        return tosk::Fail("json: invalid number literal");
      }
      return tosk::Ok();
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b); err) return tosk::Fail(tosk::JsonError(err));
      return tosk::Ok();
    }
    case od::json_type::null: {
      bool null = false;
      if (auto err = v.is_null().get(null); err) return tosk::Fail(tosk::JsonError(err));
      if (!null) return tosk::Fail(tosk::JsonError(simdjson::N_ATOM_ERROR));
      return tosk::Ok();
    }
  }
  return tosk::Ok();
}

// Null consumes the value and tells the caller to keep the field.
tosk::Result<bool> ConsumeNull(od::value& v, od::json_type type) {
  if (type != od::json_type::null) return false;
  bool null = false;
  if (auto err = v.is_null().get(null); err) return tosk::Fail(tosk::JsonError(err));
  if (!null) return tosk::Fail(tosk::JsonError(simdjson::N_ATOM_ERROR));
  return true;
}

tosk::Status ReadMembers(od::object& obj, const std::string& path, const JsonFields& fields) {
  // 0: no member taken yet, 1: taken by letter-case match, 2: by exact match.
  std::vector<int> rank(fields.size(), 0);
  for (auto member : obj) {
    od::field field;
    std::string_view key;
    if (auto err = std::move(member).get(field); err) return tosk::Fail(tosk::JsonError(err));
    if (auto err = field.unescaped_key().get(key); err) return tosk::Fail(tosk::JsonError(err));
    std::optional<size_t> index;
    int match = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        index = i;
        match = 2;
        break;
      }
    }
    if (!index) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (tosk::EqualFold(fields[i].key, key)) {
          index = i;
          match = 1;
          break;
        }
      }
    }
    od::value value = field.value();
    if (index && match >= rank[*index]) {
      rank[*index] = match;
      const JsonField& f = fields[*index];
      if (auto st = f.read(value, path + "." + f.key); !st) return st;
    } else {
      if (auto st = SkipValue(value, 1); !st) return st;
    }
  }
  return tosk::Ok();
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
  const std::string_view literal = tosk::TrimJsonSpace(v.raw_json_token());
  bool integer = false;
  if (!IsJsonNumber(literal, integer)) return tosk::Fail("json: invalid number literal");
  std::optional<int64_t> n;
  if (integer) n = tosk::ParseInt64Text(literal);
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
  if (type != od::json_type::object) return tosk::Fail(KindError(type, path, type_name));
  od::object obj;
  if (auto err = v.get_object().get(obj); err) return tosk::Fail(tosk::JsonError(err));
  return ReadMembers(obj, path, fields);
}

}  // namespace

JsonField StringField(std::string key, std::string* out) {
  return {std::move(key),
          [out](od::value& v, const std::string& path) { return ReadString(v, path, out); }};
}

JsonField Int32Field(std::string key, int32_t* out) {
  return {std::move(key),
          [out](od::value& v, const std::string& path) { return ReadInt32(v, path, out); }};
}

JsonField ObjectField(std::string key, std::string type_name, JsonFields fields) {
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
      if (auto st = ReadMembers(obj, type_name, fields); !st) return st;
    }
    // Nothing may follow the value.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) {
      return tosk::Fail("json: invalid character after top-level value");
    }
    return tosk::Ok();
  });
}

}  // namespace framework::config
