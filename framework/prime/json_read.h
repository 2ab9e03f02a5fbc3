// Strict reading of JSON into the home-database records and plain values.
//
// Every reader follows the same rules:
// - a JSON null leaves the destination as it is (an optional, a shared
//   pointer, a JsonValue or a JsonObject becomes unset; a list or map is
//   emptied);
// - a value of the wrong JSON kind for its destination fails;
// - integers must be written as integers (an optional '-' and digits, no
//   fraction or exponent) and fit the destination (int32_t or int64_t);
//   floating-point numbers must be finite;
// - strings have their escapes decoded;
// - a tosk::Time is read from a string in strict RFC 3339 form
//   (tosk::ParseRFC3339 with TimeSyntax::kStrict);
// - JsonValue keeps any value, JsonObject an object (or null), as checked,
//   compact text;
// - a list is read element by element, a null element of a list of shared
//   pointers or optionals is kept as an unset element;
// - a map with string keys takes each member under its key; a map with
//   int32_t keys takes members whose keys are decimal integers (optional
//   sign) in range, and fails on any other key; in both, the first member of
//   a key wins and later ones are skipped;
// - a record (ReadFields) is read by tosk::ReadMembers (tosk/json_members.h)
//   with DuplicateKeys::kFirstWins and UnreadMembers::kSkip: each field
//   takes the first member whose key equals the field's key exactly or, when
//   there is none, the first member whose key differs only in ASCII letter
//   case; members that name no field are skipped without being read. A
//   failure while reading a case-folded member only counts when no exact
//   member follows.
//
// Errors name the record and key on the way down, e.g.
// "Device.services: [zw]: Service.intf: [1]: json: cannot unmarshal number
// into string". Their texts are for logs; callers do not match on them.
//
// Members that are skipped are checked only for their structure, not for
// their content (simdjson On Demand does not look into them).
//
// Thread safety: all functions may run concurrently on different inputs.
// ParseValue uses a thread-local parser; a callback that calls ParseValue
// again gets a parser of its own.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/prime/json_value.h"
#include "tosk/error.h"
#include "tosk/utils/time.h"

namespace framework::prime {

using JsonIn = simdjson::ondemand::value;

// ---- Plain values --------------------------------------------------------

tosk::Status ReadValue(JsonIn v, std::string& out);
tosk::Status ReadValue(JsonIn v, int32_t& out);
tosk::Status ReadValue(JsonIn v, int64_t& out);
tosk::Status ReadValue(JsonIn v, double& out);
tosk::Status ReadValue(JsonIn v, bool& out);
tosk::Status ReadValue(JsonIn v, tosk::Time& out);
tosk::Status ReadValue(JsonIn v, JsonValue& out);
tosk::Status ReadValue(JsonIn v, JsonObject& out);

template <class T>
tosk::Status ReadValue(JsonIn v, std::optional<T>& out);
template <class T>
tosk::Status ReadValue(JsonIn v, std::shared_ptr<const T>& out);
template <class T, class A>
tosk::Status ReadValue(JsonIn v, std::vector<T, A>& out);
template <class T>
tosk::Status ReadValue(JsonIn v, std::map<std::string, T, std::less<>>& out);
template <class T>
tosk::Status ReadValue(JsonIn v, std::map<std::string, T>& out);
template <class T>
tosk::Status ReadValue(JsonIn v, std::map<int32_t, T>& out);

// ---- Whole texts ---------------------------------------------------------

// Parses `json`, which must hold exactly one JSON value (surrounding
// whitespace allowed), and calls `read` with it. Text that is not UTF-8 is
// read with U+FFFD for each byte that begins no valid sequence
// (tosk::IterateRepairingUtf8). Returns read's status, or
// the parser's error ("unexpected end of JSON input" for blank text, a
// "json: ..." text otherwise, also when anything follows the value).
tosk::Status ParseValue(std::string_view json, const std::function<tosk::Status(JsonIn)>& read);

// Reads `json` into `out` by the rules above.
template <class T>
tosk::Status ReadJson(std::string_view json, T& out) {
  return ParseValue(json, [&out](JsonIn v) { return ReadValue(v, out); });
}

// Converts a stored value into `out` by the rules above: null leaves `out`
// unchanged and succeeds; otherwise as ReadJson of its text.
template <class T>
tosk::Status DecodeValue(const JsonValue& value, T& out) {
  if (value.IsNull()) return tosk::Ok();
  return ReadJson(value.Text(), out);
}

// ---- Records -------------------------------------------------------------

// One field of a record: its JSON key and how to read and clear it.
struct FieldReader {
  std::string_view key;
  tosk::Status (*read)(JsonIn, void* record);
  void (*reset)(void* record);
};

namespace internal {
template <auto kM>
struct MemberPointer;
template <class R, class T, T R::*kM>
struct MemberPointer<kM> {
  using Record = R;
  using Type = T;
};
}  // namespace internal

// The reader of the data member M (a pointer to member) under `key`.
template <auto kM>
constexpr FieldReader Field(std::string_view key) {
  using R = typename internal::MemberPointer<kM>::Record;
  using T = typename internal::MemberPointer<kM>::Type;
  return FieldReader{key, [](JsonIn v, void* r) { return ReadValue(v, static_cast<R*>(r)->*kM); },
                     [](void* r) { static_cast<R*>(r)->*kM = T{}; }};
}

// Reads a JSON object (or null) into `record` through `fields` (at most 32),
// by the record rule above. `name` prefixes the errors.
tosk::Status ReadFields(JsonIn v, void* record, std::string_view name, const FieldReader* fields,
                        size_t count);

template <class R, size_t kN>
tosk::Status ReadRecord(JsonIn v, R& record, std::string_view name,
                        const FieldReader (&fields)[kN]) {
  static_assert(kN <= 32);
  return ReadFields(v, &record, name, fields, kN);
}

// ---- Helpers for the templates below --------------------------------------

namespace internal {
// The kind of `v` without consuming it; null is checked to be the literal.
tosk::Result<JsonValue::Kind> KindOf(JsonIn& v);
tosk::Error KindError(JsonValue::Kind got, std::string_view into);
tosk::Error ParseError(simdjson::error_code code);
// A map key read as a decimal int32_t with an optional sign.
std::optional<int32_t> ParseInt32Key(std::string_view key);

// The walks over an array and an object that the list and map readers
// share. They are compiled once, here, and call back into the reader of
// the element type: written inline in each reader, simdjson's iteration
// was compiled again for every element type (state.cc took 62 CPU-s to
// compile with the fuzzing sanitizers instead of 33, 14.6 at -O2 instead
// of 12.2).
//
// ForEachElement: `v` is an array. Calls prepare(out, count) once with the
// number of elements, then read_item(out, element) for each in order; an
// error of read_item is returned with "[<index>]: " before it. A parser
// error is returned before prepare is called.
tosk::Status ForEachElement(JsonIn v, void* out, void (*prepare)(void* out, size_t count),
                            tosk::Status (*read_item)(void* out, JsonIn element));
// ForEachMember: `v` is an object. Calls prepare(out, count) once with the
// number of members when prepare is not null (a parser error is then
// returned before it), then read_member(out, key, value) for each member in
// order, with the unescaped key, and returns its first error as it is.
tosk::Status ForEachMember(JsonIn v, void* out, void (*prepare)(void* out, size_t count),
                           tosk::Status (*read_member)(void* out, std::string_view key,
                                                       JsonIn value));
}  // namespace internal

template <class T>
tosk::Status ReadValue(JsonIn v, std::optional<T>& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == JsonValue::Kind::kNull) {
    out.reset();
    return tosk::Ok();
  }
  if (!out) out.emplace();
  return ReadValue(v, *out);
}

template <class T>
tosk::Status ReadValue(JsonIn v, std::shared_ptr<const T>& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == JsonValue::Kind::kNull) {
    out.reset();
    return tosk::Ok();
  }
  auto fresh = std::make_shared<T>();
  if (auto s = ReadValue(v, *fresh); !s) return s;
  out = std::move(fresh);
  return tosk::Ok();
}

template <class T, class A>
tosk::Status ReadValue(JsonIn v, std::vector<T, A>& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == JsonValue::Kind::kNull) {
    out.clear();
    return tosk::Ok();
  }
  if (*kind != JsonValue::Kind::kArray) return tosk::Fail(internal::KindError(*kind, "list"));
  using List = std::vector<T, A>;
  return internal::ForEachElement(
      v, &out,
      [](void* list, size_t count) {
        static_cast<List*>(list)->clear();
        static_cast<List*>(list)->reserve(count);
      },
      [](void* list, JsonIn element) -> tosk::Status {
        T item{};
        if (auto s = ReadValue(element, item); !s) return s;
        static_cast<List*>(list)->push_back(std::move(item));
        return tosk::Ok();
      });
}

namespace internal {
// A map read by ForEachMember: the members go into `fresh` (the first of a
// repeated key wins), which replaces or updates the target afterwards.
template <class Map, class KeyOf>
struct MapRead {
  Map fresh;
  KeyOf key_of;

  static tosk::Status ReadMember(void* r, std::string_view key, JsonIn value) {
    auto& state = *static_cast<MapRead*>(r);
    auto map_key = state.key_of(key);
    if (!map_key) return tosk::Fail(map_key.error());
    auto [it, inserted] = state.fresh.try_emplace(std::move(*map_key));
    if (!inserted) return tosk::Ok();
    if (auto s = ReadValue(value, it->second); !s) {
      return tosk::Fail(tosk::Error::Wrapf(s.error(), "[{}]: ", key));
    }
    return tosk::Ok();
  }
};

template <class Map, class KeyOf>
tosk::Status ReadMap(JsonIn v, Map& out, KeyOf key_of) {
  auto kind = KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == JsonValue::Kind::kNull) {
    out.clear();
    return tosk::Ok();
  }
  if (*kind != JsonValue::Kind::kObject) return tosk::Fail(KindError(*kind, "map"));
  using Read = MapRead<Map, KeyOf>;
  Read read{Map{}, std::move(key_of)};
  auto walked = ForEachMember(v, &read, nullptr, &Read::ReadMember);
  if (!walked) return walked;
  if (out.empty()) {
    out.swap(read.fresh);
  } else {
    for (auto& [k, value] : read.fresh) out.insert_or_assign(k, std::move(value));
  }
  return tosk::Ok();
}
}  // namespace internal

template <class T>
tosk::Status ReadValue(JsonIn v, std::map<std::string, T, std::less<>>& out) {
  return internal::ReadMap(
      v, out, [](std::string_view k) -> tosk::Result<std::string> { return std::string(k); });
}

template <class T>
tosk::Status ReadValue(JsonIn v, std::map<std::string, T>& out) {
  return internal::ReadMap(
      v, out, [](std::string_view k) -> tosk::Result<std::string> { return std::string(k); });
}

template <class T>
tosk::Status ReadValue(JsonIn v, std::map<int32_t, T>& out) {
  return internal::ReadMap(v, out, [](std::string_view k) -> tosk::Result<int32_t> {
    if (auto id = internal::ParseInt32Key(k)) return *id;
    return tosk::Fail(fmt::format("json: cannot unmarshal number {} into int32 map key", k));
  });
}

}  // namespace framework::prime
