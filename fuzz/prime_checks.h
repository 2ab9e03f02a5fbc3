// Checks of home-database records read from peer input, shared by the pd7
// fuzz targets: every lookup of a record runs and agrees with the record, and
// the records that can be written back read back to themselves.
//
// Each check stops the run (FUZZ_CHECK) when a record breaks a promise of
// framework/prime; none fails on a record merely for its content.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "framework/prime/decode.h"
#include "framework/prime/type.h"
#include "fuzz/check.h"
#include "fuzz/json_text.h"
#include "src/internal/vardel/extractor.h"

namespace fuzz {

using namespace framework::prime;  // NOLINT: the records' own names read best here

// A stored JSON value holds JSON text, also when the record around it was
// read from text that was not all JSON.
inline void CheckKept(const JsonValue& v) { FUZZ_CHECK(IsJsonText(v.Text()) != false); }

inline void CheckDevice(const Device& d) {
  CheckKept(d.param);
  CheckKept(d.changes);
  CheckKept(d.type);
  (void)d.GetName();
  (void)d.SupportsSubType(d.GetType(), d.GetSubType());
  (void)d.GetServicePropertyString("sensor_temp", "unit");
  (void)d.GetServicePropertyStrings("sensor_temp", "sup_units");
  (void)d.GetServicePropertyInteger("battery", "level");

  const std::vector<std::string> addresses = d.GetAddresses();
  FUZZ_CHECK(std::ranges::is_sorted(addresses));
  for (const std::string& a : addresses) {
    FUZZ_CHECK(d.HasServiceAddress(a));
    FUZZ_CHECK(d.MatchesTopic(a));
  }
  for (const auto& [name, service] : d.services) {
    FUZZ_CHECK(d.services.Contains(name));
    if (!service) continue;
    const Service* found = d.GetService(name);
    FUZZ_CHECK(found != nullptr);
    FUZZ_CHECK(d.HasInterfaces(name));
    for (const std::string& i : found->interfaces) {
      const std::string_view one[] = {i};
      FUZZ_CHECK(d.HasInterfaces(name, one));
    }
    CheckKept(service->props);
    (void)d.GetServiceProperty(name, "unit");
  }

  // Written back, the device reads to a device that writes the same text.
  auto json = ToJson(d);
  FUZZ_CHECK(json.has_value());
  Device again;
  auto s = ReadJson(*json, again);
  FUZZ_CHECK(s.has_value());
  auto json2 = ToJson(again);
  FUZZ_CHECK(json2.has_value() && *json2 == *json);
  FUZZ_CHECK(again.GetAddresses() == addresses);
}

inline void CheckThing(const Thing& t) {
  auto json = ToJson(t);
  FUZZ_CHECK(json.has_value());
  Thing again;
  FUZZ_CHECK(ReadJson(*json, again).has_value());
  auto json2 = ToJson(again);
  FUZZ_CHECK(json2.has_value() && *json2 == *json);
}

inline void CheckValue(const StateAttributeValue& v) {
  CheckKept(v.value);
  (void)GetTime(&v);
  (void)GetStringValue(&v);
  (void)GetIntValue(&v);
  (void)GetFloatValue(&v);
  (void)GetBoolValue(&v);
  (void)GetStringArrayValue(&v);
  (void)GetIntArrayValue(&v);
  (void)GetFloatArrayValue(&v);
  (void)GetBoolArrayValue(&v);
  (void)GetStringMapValue(&v);
  (void)GetIntMapValue(&v);
  (void)GetFloatMapValue(&v);
  (void)GetBoolMapValue(&v);
  JsonObject object;
  (void)GetObjectValue(&v, object);
  for (const auto& [key, text] : v.props) {
    FUZZ_CHECK(v.HasProperty(key, text));
    FUZZ_CHECK(v.GetPropertyString(key) == text);
    (void)v.GetPropertyInteger(key);
    (void)v.GetPropertyFloat(key);
    (void)v.GetPropertyTimestamp(key);
  }
  FUZZ_CHECK(v.HasProperties(v.props));
}

inline void CheckState(const State& state) {
  for (const auto& device : state.devices) {
    if (!device) continue;
    auto first = state.devices.FindDevice(device->id);
    FUZZ_CHECK(first != nullptr && first->id == device->id);
    for (const auto& service : device->services) {
      if (!service) continue;
      const StateService* s = FindService(device.get(), service->name);
      FUZZ_CHECK(s != nullptr && s->name == service->name);
      for (const auto& attribute : service->attributes) {
        if (!attribute) continue;
        const StateAttribute* a = FindAttribute(&*service, attribute->name);
        if (std::ranges::count(attribute->name, '.') != 2) {
          FUZZ_CHECK(a != nullptr && a->name == attribute->name);
        }
        for (const auto& value : attribute->values) {
          if (!value) continue;
          CheckValue(*value);
          FUZZ_CHECK(FindValue(&*attribute, value->props) != nullptr);
          const std::string_view name = attribute->name;
          (void)GetAttributeStringValue(device.get(), service->name, name, value->props);
          (void)GetAttributeIntValue(device.get(), service->name, name, value->props);
          (void)GetAttributeFloatArrayValue(device.get(), service->name, name, value->props);
          (void)GetAttributeBoolMapValue(device.get(), service->name, name, value->props);
        }
      }
    }
  }
}

// The things and adapters the service would monitor for these devices.
inline void CheckExtraction(const Devices& devices) {
  auto [adapters, things] = vardel::NewExtractor()->Extract(devices);
  std::unordered_set<std::string> ids;
  size_t device_ids = 0;
  for (const auto& t : things) {
    FUZZ_CHECK(t != nullptr);
    FUZZ_CHECK(ids.insert(t->ThingID()).second);  // one thing per thing id
    FUZZ_CHECK(t->ThingID() != "0");
    FUZZ_CHECK(!t->ThingAddress().empty() && !t->AdapterService().empty());
    FUZZ_CHECK(!t->AdapterName().empty());
    FUZZ_CHECK(!t->DeviceIDs().empty());
    device_ids += t->DeviceIDs().size();
    FUZZ_CHECK(things.GetByID(t->ThingID()) == t);
    auto adapter = adapters.GetByName(t->AdapterName());
    FUZZ_CHECK(adapter != nullptr);
    FUZZ_CHECK(!t->Status().has_value());  // no state yet
  }
  FUZZ_CHECK(device_ids <= devices.size());
  std::unordered_set<std::string> names;
  for (const auto& a : adapters) {
    FUZZ_CHECK(a != nullptr);
    FUZZ_CHECK(names.insert(a->ResourceName()).second);  // one adapter per name
    // Named after the first thing of its network.
    auto first = std::ranges::find_if(
        things, [&](const auto& t) { return t->AdapterName() == a->ResourceName(); });
    FUZZ_CHECK(first != things.end());
    FUZZ_CHECK((*first)->AdapterService() == a->ServiceName());
  }
  FUZZ_CHECK(things.AreEqual(things));
  auto again = vardel::NewExtractor()->Extract(devices);
  FUZZ_CHECK(again.second.AreEqual(things));
  FUZZ_CHECK(again.first.size() == adapters.size());
}

inline void CheckDevices(const Devices& devices) {
  for (const auto& d : devices) {
    if (!d) continue;
    CheckDevice(*d);
    FUZZ_CHECK(devices.FindByID(d->id) != nullptr);
    const int32_t id[] = {d->id};
    FUZZ_CHECK(!devices.FilterByIDs(id).empty());
    for (const auto& a : d->GetAddresses()) {
      FUZZ_CHECK(devices.FindByServiceAddress(a) != nullptr);
    }
  }
  CheckExtraction(devices);
}

}  // namespace fuzz
