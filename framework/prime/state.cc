/*
 * Implements the state model's property readers, the null-tolerant lookup chain, the typed value
 * readers and the JSON field tables. Property readers all go through PropertyOf, which maps a
 * missing key to an empty view, so a missing property behaves exactly like an empty one. Each
 * lookup returns nullptr on a nullptr input, which lets FindAttributeValue nest them without
 * checks. The typed readers are thin instantiations of two templates, Typed and Lookup, over
 * GetObjectValue and GetAttributeObjectValue. The ReadValue overloads bind each record type to a
 * constant table of JSON keys and members that ReadRecord consumes.
 */
#include "framework/prime/state.h"

#include <algorithm>

#include "framework/prime/decode.h"
#include "tosk/json_reader.h"

namespace framework::prime {

// ---- Properties ------------------------------------------------------------------

namespace {

// The result views the map's own string, so it is valid only while `props` lives and is unchanged.
// Because a missing key gives the empty view, a property stored as "" and a missing one compare
// equal.
std::string_view PropertyOf(const Properties& props, std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// The parameter shadows the member, so the member is reached as this->props. An empty `props`
// matches every value because the loop never runs; wanting {"unit": ""} matches both a value
// without "unit" and one whose unit is "".
bool StateAttributeValue::HasProperties(const Properties& props) const {
  for (const auto& [key, wanted] : props) {
    if (PropertyOf(this->props, key) != wanted) return false;
  }
  return true;
}

bool StateAttributeValue::HasProperty(std::string_view key, std::string_view value) const {
  return PropertyOf(props, key) == value;
}

std::string StateAttributeValue::GetPropertyString(std::string_view key) const {
  return std::string(PropertyOf(props, key));
}

int64_t StateAttributeValue::GetPropertyInteger(std::string_view key) const {
  std::string_view text = PropertyOf(props, key);
  // A leading '+' is stripped before parsing, and "+-5" is refused outright, yielding 0 rather
  // than -5. Any parse failure, including a missing key, ends in value_or(0), so a failure cannot
  // be told apart from a stored "0".
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return 0;
  }
  return tosk::ParseInt64Text(text).value_or(0);
}

double StateAttributeValue::GetPropertyFloat(std::string_view key) const {
  return tosk::ParseFloatText(PropertyOf(props, key)).value_or(0);
}

// Reads with tosk::ParseRFC3339 in its lenient syntax, not the strict
// framework::prime::ParseRFC3339, so forms that parser refuses are accepted here.
tosk::Time StateAttributeValue::GetPropertyTimestamp(std::string_view key) const {
  return tosk::ParseRFC3339(PropertyOf(props, key), tosk::TimeSyntax::kLenient)
      .value_or(tosk::Time());
}

// ---- Lookups -----------------------------------------------------------------------

std::shared_ptr<const StateDevice> StateDevices::FindDevice(int32_t id) const {
  // A linear scan in read order that skips null entries; when IDs repeat, the earliest device
  // wins.
  for (const auto& d : *this) {
    if (d && d->id == id) return d;
  }
  return nullptr;
}

const StateService* FindService(const StateDevice* device, std::string_view name) {
  if (device == nullptr) return nullptr;
  for (const auto& s : device->services) {
    // &*s points into the device's own list, so it stays valid only while that device is alive and
    // unchanged. The same holds for FindAttribute and FindValue.
    if (s && s->name == name) return &*s;
  }
  return nullptr;
}

const StateAttribute* FindAttribute(const StateService* service, std::string_view name) {
  if (service == nullptr) return nullptr;
  // For example, "x.level.y" has two dots, so first = 1, second = 7 and name becomes substr(2, 5)
  // = "level". A name with one or three dots is searched as given.
  if (std::count(name.begin(), name.end(), '.') == 2) {
    const size_t first = name.find('.');
    const size_t second = name.find('.', first + 1);
    name = name.substr(first + 1, second - first - 1);
  }
  for (const auto& a : service->attributes) {
    if (a && a->name == name) return &*a;
  }
  return nullptr;
}

const StateAttributeValue* FindValue(const StateAttribute* attribute, const Properties& props) {
  if (attribute == nullptr) return nullptr;
  // Values are tried in read order and the earliest match wins; an empty `props` returns the first
  // non-null value.
  for (const auto& v : attribute->values) {
    if (v && v->HasProperties(props)) return &*v;
  }
  return nullptr;
}

const StateAttributeValue* FindAttributeValue(const StateDevice* device, std::string_view service,
                                              std::string_view attribute, const Properties& props) {
  // Each step returns nullptr for a nullptr input, so a missing device, service or attribute falls
  // through to nullptr.
  return FindValue(FindAttribute(FindService(device, service), attribute), props);
}

// ---- Value readers -----------------------------------------------------------------

tosk::Result<tosk::Time> GetTime(const StateAttributeValue* value) {
  // A null value succeeds with the zero time; only a present value can fail.
  if (value == nullptr) return tosk::Time();
  const auto t = tosk::ParseRFC3339(value->timestamp, tosk::TimeSyntax::kLenient);
  // A stamp that parses to the zero time is refused like an unreadable one, so a successful result
  // from a present value is never the zero time.
  if (!t || t->IsZero()) {
    return tosk::Fail(fmt::format("state: failed to parse timestamp: {}", value->timestamp));
  }
  return *t;
}

namespace {

template <class T>
tosk::Result<T> Typed(const StateAttributeValue* value) {
  // out starts value-initialised (empty string, 0, false or an empty container). A null value,
  // which GetObjectValue leaves untouched, therefore gives that zero value.
  T out{};
  // The error is passed on unchanged, with its text from GetObjectValue.
  if (auto s = GetObjectValue(value, out); !s) return tosk::Fail(s.error());
  return out;
}

template <class T>
TimedValue<T> Lookup(const StateDevice* device, std::string_view service,
                     std::string_view attribute, const Properties& props) {
  // r.value starts at its zero value and receives the conversion. The outcome shows only in the
  // time stamp, which GetAttributeObjectValue returns as zero when nothing is found or the
  // conversion fails.
  TimedValue<T> r;
  r.timestamp = GetAttributeObjectValue(device, service, attribute, props, r.value);
  return r;
}

}  // namespace

// Each Get*Value here is Typed<T> for its result type, and each GetAttribute*Value below is
// Lookup<T>; a new value type needs one of each.
tosk::Result<std::string> GetStringValue(const StateAttributeValue* value) {
  return Typed<std::string>(value);
}
tosk::Result<int64_t> GetIntValue(const StateAttributeValue* value) {
  return Typed<int64_t>(value);
}
tosk::Result<double> GetFloatValue(const StateAttributeValue* value) {
  return Typed<double>(value);
}
tosk::Result<bool> GetBoolValue(const StateAttributeValue* value) { return Typed<bool>(value); }
tosk::Result<std::vector<std::string>> GetStringArrayValue(const StateAttributeValue* value) {
  return Typed<std::vector<std::string>>(value);
}
tosk::Result<std::vector<int64_t>> GetIntArrayValue(const StateAttributeValue* value) {
  return Typed<std::vector<int64_t>>(value);
}
tosk::Result<std::vector<double>> GetFloatArrayValue(const StateAttributeValue* value) {
  return Typed<std::vector<double>>(value);
}
tosk::Result<std::vector<bool>> GetBoolArrayValue(const StateAttributeValue* value) {
  return Typed<std::vector<bool>>(value);
}
tosk::Result<std::map<std::string, std::string>> GetStringMapValue(
    const StateAttributeValue* value) {
  return Typed<std::map<std::string, std::string>>(value);
}
tosk::Result<std::map<std::string, int64_t>> GetIntMapValue(const StateAttributeValue* value) {
  return Typed<std::map<std::string, int64_t>>(value);
}
tosk::Result<std::map<std::string, double>> GetFloatMapValue(const StateAttributeValue* value) {
  return Typed<std::map<std::string, double>>(value);
}
tosk::Result<std::map<std::string, bool>> GetBoolMapValue(const StateAttributeValue* value) {
  return Typed<std::map<std::string, bool>>(value);
}

// This is Lookup<T> with T matching the result, so the typed lookups differ only in the conversion
// they request.
TimedValue<std::string> GetAttributeStringValue(const StateDevice* device, std::string_view service,
                                                std::string_view attribute,
                                                const Properties& props) {
  return Lookup<std::string>(device, service, attribute, props);
}
TimedValue<int64_t> GetAttributeIntValue(const StateDevice* device, std::string_view service,
                                         std::string_view attribute, const Properties& props) {
  return Lookup<int64_t>(device, service, attribute, props);
}
TimedValue<double> GetAttributeFloatValue(const StateDevice* device, std::string_view service,
                                          std::string_view attribute, const Properties& props) {
  return Lookup<double>(device, service, attribute, props);
}
TimedValue<bool> GetAttributeBoolValue(const StateDevice* device, std::string_view service,
                                       std::string_view attribute, const Properties& props) {
  return Lookup<bool>(device, service, attribute, props);
}
TimedValue<std::vector<std::string>> GetAttributeStringArrayValue(const StateDevice* device,
                                                                  std::string_view service,
                                                                  std::string_view attribute,
                                                                  const Properties& props) {
  return Lookup<std::vector<std::string>>(device, service, attribute, props);
}
TimedValue<std::vector<int64_t>> GetAttributeIntArrayValue(const StateDevice* device,
                                                           std::string_view service,
                                                           std::string_view attribute,
                                                           const Properties& props) {
  return Lookup<std::vector<int64_t>>(device, service, attribute, props);
}
TimedValue<std::vector<double>> GetAttributeFloatArrayValue(const StateDevice* device,
                                                            std::string_view service,
                                                            std::string_view attribute,
                                                            const Properties& props) {
  return Lookup<std::vector<double>>(device, service, attribute, props);
}
TimedValue<std::vector<bool>> GetAttributeBoolArrayValue(const StateDevice* device,
                                                         std::string_view service,
                                                         std::string_view attribute,
                                                         const Properties& props) {
  return Lookup<std::vector<bool>>(device, service, attribute, props);
}
TimedValue<std::map<std::string, std::string>> GetAttributeStringMapValue(
    const StateDevice* device, std::string_view service, std::string_view attribute,
    const Properties& props) {
  return Lookup<std::map<std::string, std::string>>(device, service, attribute, props);
}
TimedValue<std::map<std::string, int64_t>> GetAttributeIntMapValue(const StateDevice* device,
                                                                   std::string_view service,
                                                                   std::string_view attribute,
                                                                   const Properties& props) {
  return Lookup<std::map<std::string, int64_t>>(device, service, attribute, props);
}
TimedValue<std::map<std::string, double>> GetAttributeFloatMapValue(const StateDevice* device,
                                                                    std::string_view service,
                                                                    std::string_view attribute,
                                                                    const Properties& props) {
  return Lookup<std::map<std::string, double>>(device, service, attribute, props);
}
TimedValue<std::map<std::string, bool>> GetAttributeBoolMapValue(const StateDevice* device,
                                                                 std::string_view service,
                                                                 std::string_view attribute,
                                                                 const Properties& props) {
  return Lookup<std::map<std::string, bool>>(device, service, attribute, props);
}

// ---- Readers -------------------------------------------------------------------------

namespace {

// Each table pairs a JSON key with the member it fills, and ReadRecord walks the table; renaming a
// key here changes what is read from the wire.
constexpr FieldReader kValueFields[] = {
    Field<&StateAttributeValue::timestamp>("ts"),
    Field<&StateAttributeValue::value_type>("val_t"),
    Field<&StateAttributeValue::value>("val"),
    Field<&StateAttributeValue::props>("props"),
};

constexpr FieldReader kAttributeFields[] = {
    Field<&StateAttribute::name>("name"),
    Field<&StateAttribute::values>("values"),
};

constexpr FieldReader kStateServiceFields[] = {
    Field<&StateService::name>("name"),
    Field<&StateService::address>("addr"),
    Field<&StateService::attributes>("attributes"),
};

constexpr FieldReader kStateDeviceFields[] = {
    Field<&StateDevice::id>("id"),
    Field<&StateDevice::services>("services"),
};

constexpr FieldReader kStateFields[] = {
    Field<&State::devices>("devices"),
};

}  // namespace

// Each overload gives ReadRecord the record, a type name and that type's field table, so adding a
// member to a record also needs a Field entry in its table.
tosk::Status ReadValue(JsonIn v, StateAttributeValue& out) {
  return ReadRecord(v, out, "StateAttributeValue", kValueFields);
}
tosk::Status ReadValue(JsonIn v, StateAttribute& out) {
  return ReadRecord(v, out, "StateAttribute", kAttributeFields);
}
tosk::Status ReadValue(JsonIn v, StateService& out) {
  return ReadRecord(v, out, "StateService", kStateServiceFields);
}
tosk::Status ReadValue(JsonIn v, StateDevice& out) {
  return ReadRecord(v, out, "StateDevice", kStateDeviceFields);
}
tosk::Status ReadValue(JsonIn v, State& out) { return ReadRecord(v, out, "State", kStateFields); }

}  // namespace framework::prime
