// The device state of the home database (component "state"): for each device
// its services, their attributes and the attributes' values, each value with
// its time stamp, TOSK value type, value and properties.
//
// Lookups walk the chain device -> service -> attribute -> value. They take
// pointers and answer none (nullptr, the zero value, the zero time) when
// called on none or when a step finds nothing, so a chain needs no checks in
// between. Null elements of the lists are kept as read and skipped by every
// lookup.
//
// Value conversion (GetObjectValue and the typed readers) follows the strict
// reading rules of json_read.h; a null value converts to the zero value
// without error. Errors: "state: failed to unmarshal value: <cause>" when the
// value does not convert; "state: failed to parse timestamp: <text>" when the
// time stamp is not readable in the lenient syntax (tosk::TimeSyntax::kLenient)
// or reads as the zero time.
//
// Thread safety: records are immutable once read; all functions may run
// concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/prime/json_value.h"
#include "tosk/error.h"
#include "tosk/utils/time.h"

namespace framework::prime {

// Properties of a state value, and the properties a lookup asks for.
using Properties = std::map<std::string, std::string, std::less<>>;

struct StateAttributeValue {
  std::string timestamp;   // "ts": a time in tosk::TimeSyntax::kLenient
  std::string value_type;  // "val_t": TOSK value type
  JsonValue value;         // "val"
  Properties props;        // "props"

  // True when every (key, wanted) of `props` matches: the value's property
  // key equals wanted, a missing property reading as "".
  bool HasProperties(const Properties& props) const;
  // True when the property `key` (missing reads as "") equals `value`.
  bool HasProperty(std::string_view key, std::string_view value) const;
  // The property's text, "" when missing.
  std::string GetPropertyString(std::string_view key) const;
  // The property as a decimal integer with optional sign; 0 when missing or
  // not a number.
  int64_t GetPropertyInteger(std::string_view key) const;
  // The property as a decimal or exponent-form number; 0 when missing or not
  // a finite number.
  double GetPropertyFloat(std::string_view key) const;
  // The property read in tosk::TimeSyntax::kLenient; the zero time when
  // missing or unreadable.
  tosk::Time GetPropertyTimestamp(std::string_view key) const;
};

struct StateAttribute {
  std::string name;                                        // "name"
  std::vector<std::optional<StateAttributeValue>> values;  // "values"
};

struct StateService {
  std::string name;                                       // "name"
  std::string address;                                    // "addr"
  std::vector<std::optional<StateAttribute>> attributes;  // "attributes"
};

struct StateDevice {
  int32_t id = 0;                                     // "id": device id
  std::vector<std::optional<StateService>> services;  // "services"
};

// The state's devices, in the order read.
class StateDevices : public std::vector<std::shared_ptr<const StateDevice>> {
 public:
  using vector::vector;
  // The first device with that ID; nullptr when none.
  std::shared_ptr<const StateDevice> FindDevice(int32_t id) const;
};

// Component "state" (a single record).
struct State {
  StateDevices devices;  // "devices"
};

// A typed state lookup's result: the converted value and its time stamp
// (zero when it is missing or unreadable).
template <class T>
struct TimedValue {
  T value{};
  tosk::Time timestamp;
};

// ---- Lookups ------------------------------------------------------------------

// The first service named `name`.
const StateService* FindService(const StateDevice* device, std::string_view name);
// The first attribute named `name`; a name of exactly three dot-separated
// parts ("a.b.c") stands for its middle part.
const StateAttribute* FindAttribute(const StateService* service, std::string_view name);
// The first value whose properties match `props` (every value when empty).
const StateAttributeValue* FindValue(const StateAttribute* attribute, const Properties& props);
// FindService, FindAttribute and FindValue in turn.
const StateAttributeValue* FindAttributeValue(const StateDevice* device, std::string_view service,
                                              std::string_view attribute, const Properties& props);

// ---- Value readers ------------------------------------------------------------

// Converts the value into `out`; on none (or a null value) leaves `out` as it
// is and succeeds. Defined in decode.h.
template <class T>
tosk::Status GetObjectValue(const StateAttributeValue* value, T& out);

// The time stamp read in tosk::TimeSyntax::kLenient; the zero time when
// `value` is null.
tosk::Result<tosk::Time> GetTime(const StateAttributeValue* value);

tosk::Result<std::string> GetStringValue(const StateAttributeValue* value);
tosk::Result<int64_t> GetIntValue(const StateAttributeValue* value);
tosk::Result<double> GetFloatValue(const StateAttributeValue* value);
tosk::Result<bool> GetBoolValue(const StateAttributeValue* value);
tosk::Result<std::vector<std::string>> GetStringArrayValue(const StateAttributeValue* value);
tosk::Result<std::vector<int64_t>> GetIntArrayValue(const StateAttributeValue* value);
tosk::Result<std::vector<double>> GetFloatArrayValue(const StateAttributeValue* value);
tosk::Result<std::vector<bool>> GetBoolArrayValue(const StateAttributeValue* value);
tosk::Result<std::map<std::string, std::string>> GetStringMapValue(
    const StateAttributeValue* value);
tosk::Result<std::map<std::string, int64_t>> GetIntMapValue(const StateAttributeValue* value);
tosk::Result<std::map<std::string, double>> GetFloatMapValue(const StateAttributeValue* value);
tosk::Result<std::map<std::string, bool>> GetBoolMapValue(const StateAttributeValue* value);

// ---- Typed lookups --------------------------------------------------------------
//
// FindAttributeValue, then the conversion, then the time stamp. Nothing found:
// the zero value and the zero time. Conversion failed: the zero time. Time
// stamp unreadable: the converted value and the zero time.

TimedValue<std::string> GetAttributeStringValue(const StateDevice* device, std::string_view service,
                                                std::string_view attribute,
                                                const Properties& props);
TimedValue<int64_t> GetAttributeIntValue(const StateDevice* device, std::string_view service,
                                         std::string_view attribute, const Properties& props);
TimedValue<double> GetAttributeFloatValue(const StateDevice* device, std::string_view service,
                                          std::string_view attribute, const Properties& props);
TimedValue<bool> GetAttributeBoolValue(const StateDevice* device, std::string_view service,
                                       std::string_view attribute, const Properties& props);
TimedValue<std::vector<std::string>> GetAttributeStringArrayValue(const StateDevice* device,
                                                                  std::string_view service,
                                                                  std::string_view attribute,
                                                                  const Properties& props);
TimedValue<std::vector<int64_t>> GetAttributeIntArrayValue(const StateDevice* device,
                                                           std::string_view service,
                                                           std::string_view attribute,
                                                           const Properties& props);
TimedValue<std::vector<double>> GetAttributeFloatArrayValue(const StateDevice* device,
                                                            std::string_view service,
                                                            std::string_view attribute,
                                                            const Properties& props);
TimedValue<std::vector<bool>> GetAttributeBoolArrayValue(const StateDevice* device,
                                                         std::string_view service,
                                                         std::string_view attribute,
                                                         const Properties& props);
TimedValue<std::map<std::string, std::string>> GetAttributeStringMapValue(
    const StateDevice* device, std::string_view service, std::string_view attribute,
    const Properties& props);
TimedValue<std::map<std::string, int64_t>> GetAttributeIntMapValue(const StateDevice* device,
                                                                   std::string_view service,
                                                                   std::string_view attribute,
                                                                   const Properties& props);
TimedValue<std::map<std::string, double>> GetAttributeFloatMapValue(const StateDevice* device,
                                                                    std::string_view service,
                                                                    std::string_view attribute,
                                                                    const Properties& props);
TimedValue<std::map<std::string, bool>> GetAttributeBoolMapValue(const StateDevice* device,
                                                                 std::string_view service,
                                                                 std::string_view attribute,
                                                                 const Properties& props);
// Converts into `out` and returns the time stamp alone (zero when nothing was
// found or the conversion failed). Defined in decode.h.
template <class T>
tosk::Time GetAttributeObjectValue(const StateDevice* device, std::string_view service,
                                   std::string_view attribute, const Properties& props, T& out);

}  // namespace framework::prime
