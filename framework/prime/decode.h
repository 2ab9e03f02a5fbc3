// Reading the home-database records from JSON.
//
// ReadValue reads one record (or a list of them, see the containers in
// json_read.h) from a simdjson On Demand value; ReadJson reads one from text.
// Both follow the rules of json_read.h: keys matched exactly, then without
// regard to letter case; unknown keys skipped; the first of duplicate keys
// wins; a value of the wrong JSON kind, a fractional or out-of-range integer
// or a House "time" that is not RFC 3339 fails the record, and the list or
// record that holds it.
//
//   prime::Devices devices;
//   if (auto s = prime::ReadJson(text, devices); !s) ...
//
// Null elements of a list are kept as null references; a null component reads
// as an empty list or an unset record.
//
// This header also defines the templates that convert stored JSON values
// (Device::GetServicePropertyObject, GetObjectValue,
// GetAttributeObjectValue); include it to call them.
#pragma once

#include "framework/prime/json_read.h"
#include "framework/prime/model.h"
#include "framework/prime/state.h"
#include "framework/prime/type.h"

namespace framework::prime {

tosk::Status ReadValue(JsonIn v, ClientType& out);
tosk::Status ReadValue(JsonIn v, DeviceTOSK& out);
tosk::Status ReadValue(JsonIn v, Service& out);
tosk::Status ReadValue(JsonIn v, ServiceMap& out);
tosk::Status ReadValue(JsonIn v, Device& out);
tosk::Status ReadValue(JsonIn v, ThingTOSK& out);
tosk::Status ReadValue(JsonIn v, Thing& out);
tosk::Status ReadValue(JsonIn v, RoomHeating& out);
tosk::Status ReadValue(JsonIn v, RoomParams& out);
tosk::Status ReadValue(JsonIn v, Room& out);
tosk::Status ReadValue(JsonIn v, AreaProps& out);
tosk::Status ReadValue(JsonIn v, Area& out);
tosk::Status ReadValue(JsonIn v, House& out);
tosk::Status ReadValue(JsonIn v, HubMode& out);
tosk::Status ReadValue(JsonIn v, Hub& out);
tosk::Status ReadValue(JsonIn v, ShortcutAction& out);
tosk::Status ReadValue(JsonIn v, Shortcut& out);
tosk::Status ReadValue(JsonIn v, ModeAction& out);
tosk::Status ReadValue(JsonIn v, Mode& out);
tosk::Status ReadValue(JsonIn v, TimerAction& out);
tosk::Status ReadValue(JsonIn v, Timer& out);
tosk::Status ReadValue(JsonIn v, OstrelServices& out);
tosk::Status ReadValue(JsonIn v, StateAttributeValue& out);
tosk::Status ReadValue(JsonIn v, StateAttribute& out);
tosk::Status ReadValue(JsonIn v, StateService& out);
tosk::Status ReadValue(JsonIn v, StateDevice& out);
tosk::Status ReadValue(JsonIn v, State& out);

template <class T>
bool Device::GetServicePropertyObject(std::string_view service, std::string_view property,
                                      T& out) const {
  auto value = GetServiceProperty(service, property);
  if (!value || value->IsNull()) return false;
  return DecodeValue(*value, out).has_value();
}

template <class T>
tosk::Status GetObjectValue(const StateAttributeValue* value, T& out) {
  if (value == nullptr) return tosk::Ok();
  if (auto s = DecodeValue(value->value, out); !s) {
    return tosk::Fail(tosk::Error::Wrapf(s.error(), "state: failed to unmarshal value: "));
  }
  return tosk::Ok();
}

template <class T>
tosk::Time GetAttributeObjectValue(const StateDevice* device, std::string_view service,
                                   std::string_view attribute, const Properties& props, T& out) {
  const StateAttributeValue* value = FindAttributeValue(device, service, attribute, props);
  if (value == nullptr || !GetObjectValue(value, out)) return tosk::Time();
  auto at = GetTime(value);
  return at ? *at : tosk::Time();
}

}  // namespace framework::prime
