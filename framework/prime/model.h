// Records of the hub's device database (the components of `ostrel`).
//
// Each record is plain data read from the JSON that `ostrel` hands out (see
// decode.h for the readers and their rules): devices with their services,
// things, rooms, areas, the house, the hub, shortcuts, modes, timers and the
// service settings. The device state lives in state.h, the list types and
// ComponentSet in type.h.
//
// Optional fields (std::optional) tell an absent or null member from a
// present zero or empty value; the other fields read absent and null as their
// zero value. Generic parts are kept as JSON text (JsonValue for any value,
// JsonObject for an object) and converted on demand.
//
// Some records can be written back as JSON (WriteJson/ToJson below); the
// writers leave out what the home database leaves out: a service's "addr"
// and "enabled" at their zero value, a client's unset "name" and
// "openStateType", a thing's empty "devices" and "props".
//
// Thread safety: records are immutable once read and shared read-only
// (std::shared_ptr<const T>); const methods may run concurrently.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/prime/json_value.h"
#include "tosk/error.h"
#include "tosk/json_writer.h"
#include "tosk/utils/time.h"

namespace framework::prime {

// Display settings of a device, room, shortcut or timer.
struct ClientType {
  std::optional<std::string> name;             // "name"
  std::optional<std::string> open_state_type;  // "openStateType"
};

// A device's place in its radio adapter.
struct DeviceTOSK {
  std::string adapter;           // "adapter": the adapter's service name
  std::string address;           // "address": the node address in the adapter
  std::string adapter_resource;  // "adapter_resource"
  std::string adapter_address;   // "adapter_address"
  std::string group;             // "group"
};

// One TOSK service of a device.
struct Service {
  std::string addr;      // "addr": topic address, e.g. "/rt:dev/rn:zw/ad:1/sv:x/ad:3_0"
  bool enabled = false;  // "enabled"
  std::vector<std::string> interfaces;  // "intf"
  JsonObject props;                     // "props"
};

// A device's services by name, in ascending byte order of the names. An entry
// may be null (present in the database without a record); Find skips it.
class ServiceMap {
 public:
  using Entry = std::pair<std::string, std::optional<Service>>;

  ServiceMap() = default;
  // Sorts `entries` by name; of entries with equal names the first is kept.
  explicit ServiceMap(std::vector<Entry> entries);

  // The service named `name`; nullptr when there is none or its entry is null.
  const Service* Find(std::string_view name) const;
  // True when an entry named `name` exists, null or not.
  bool Contains(std::string_view name) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A device of the home database (component "device").
struct Device {
  DeviceTOSK tosk;                           // "tosk"
  ClientType client;                         // "client"
  std::optional<std::string> functionality;  // "functionality"
  ServiceMap services;                       // "services"
  int32_t id = 0;                            // "id"
  bool lrn = false;                          // "lrn"
  std::string model;                         // "model"
  std::string model_alias;                   // "modelAlias"
  JsonObject param;                          // "param"
  bool problem = false;                      // "problem"
  std::optional<int32_t> room;               // "room": room id
  JsonObject changes;                        // "changes"
  std::optional<int32_t> thing_id;           // "thing": id of the owning thing
  JsonObject type;  // "type": {"type": s, "subtype": s, "supported": {type: [subtype...]}}

  // The client name when set (even when empty); else model_alias when not
  // empty; else Model.
  const std::string& GetName() const;
  // ThingID / Room, 0 when unset.
  int32_t GetThingID() const { return thing_id.value_or(0); }
  int32_t GetRoomID() const { return room.value_or(0); }
  // The member "type" / "subtype" of Type when it is a string, else "".
  std::string GetType() const;
  std::string GetSubType() const;
  // True when Type's member "supported" is an object whose member `type` is
  // an array holding the string `subtype`.
  bool SupportsSubType(std::string_view type, std::string_view subtype) const;

  // True when the service `name` exists with a non-null entry.
  bool HasService(std::string_view name) const { return services.Find(name) != nullptr; }
  // The service `name`; nullptr when missing or null.
  const Service* GetService(std::string_view name) const { return services.Find(name); }
  // True when the service exists and every name of `interfaces` is among its
  // Interfaces (with no names: when the service exists).
  bool HasInterfaces(std::string_view service, std::span<const std::string_view> interfaces) const;
  bool HasInterfaces(std::string_view service,
                     std::initializer_list<std::string_view> interfaces = {}) const {
    return HasInterfaces(service, std::span<const std::string_view>(interfaces));
  }

  // The property `property` of the service's Props (first member of that
  // key); none when the service or the property is missing. A property that
  // is JSON null gives a null JsonValue.
  std::optional<JsonValue> GetServiceProperty(std::string_view service,
                                              std::string_view property) const;
  // Converts the property into `out` (decode.h's strict rules). False when
  // the service or property is missing, the property is null, or it does not
  // convert; `out` may then be partly filled. Defined in decode.h.
  template <class T>
  bool GetServicePropertyObject(std::string_view service, std::string_view property, T& out) const;
  // The property as a string / list of strings / int64; "", an empty list
  // or 0 when GetServicePropertyObject fails.
  std::string GetServicePropertyString(std::string_view service, std::string_view property) const;
  std::vector<std::string> GetServicePropertyStrings(std::string_view service,
                                                     std::string_view property) const;
  int64_t GetServicePropertyInteger(std::string_view service, std::string_view property) const;

  // True when the Addr of some (non-null) service occurs in `topic`; an empty
  // Addr occurs in every topic.
  bool MatchesTopic(std::string_view topic) const;
  // True when some (non-null) service's Addr equals `address`.
  bool HasServiceAddress(std::string_view address) const;
  // The Addr of every non-null service, empty ones included, in ascending
  // byte order.
  std::vector<std::string> GetAddresses() const;
};

// A thing's place in its radio adapter.
struct ThingTOSK {
  std::string address;           // "address"
  std::string adapter_service;   // "adapter_service"
  std::string adapter_resource;  // "adapter_resource"
  std::string adapter_address;   // "adapter_address"
};

// A physical unit that owns devices (component "thing").
struct Thing {
  int32_t id = 0;                // "id"
  ThingTOSK tosk;                // "tosk"
  std::string address;           // "addr"
  std::string name;              // "name"
  std::vector<int32_t> devices;  // "devices": device ids
  JsonObject props;              // "props"
  int32_t room_id = 0;           // "room"
};

struct RoomHeating {
  double desired = 0;       // "desired"
  double target = 0;        // "target"
  bool thermostat = false;  // "thermostat"
  bool actuator = false;    // "actuator"
  std::string power;        // "power"
};

struct RoomParams {
  RoomHeating heating;               // "heating"
  JsonValue lighting;                // "lighting"
  JsonValue security;                // "security"
  std::vector<std::string> sensors;  // "sensors"
  JsonValue shading;                 // "shading"
  JsonValue triggers;                // "triggers"
};

// Component "room".
struct Room {
  std::string alias;                // "alias"
  int32_t id = 0;                   // "id"
  RoomParams param;                 // "param"
  ClientType client;                // "client"
  std::optional<std::string> type;  // "type"
  std::optional<int32_t> area;      // "area": area id
  bool outside = false;             // "outside"

  // Area, 0 when unset.
  int32_t GetAreaID() const { return area.value_or(0); }
};

struct AreaProps {
  std::string h_number;  // "hNumber"
  std::string trans_nr;  // "transNr"
};

// Component "area".
struct Area {
  int32_t id = 0;    // "id"
  std::string name;  // "name"
  std::string type;  // "type"
  AreaProps props;   // "props"
};

// Component "house" (a single record).
struct House {
  JsonValue learning;  // "learning"
  std::string mode;    // "mode"
  tosk::Time time;     // "time": RFC 3339
};

struct HubMode {
  std::string current;   // "current"
  std::string previous;  // "prev"
};

// Component "hub" (a single record).
struct Hub {
  HubMode mode;  // "mode"
};

using ActionDevice = JsonObject;
using ActionRoom = JsonObject;

struct ShortcutAction {
  std::map<int32_t, ActionDevice> device;  // "attribute": by device id
  std::map<int32_t, ActionRoom> room;      // "room": by room id
};

// Component "shortcut".
struct Shortcut {
  int32_t id = 0;         // "id"
  ClientType client;      // "client"
  ShortcutAction action;  // "action"
};

struct ModeAction {
  ActionDevice device;  // "attribute"
  ActionRoom room;      // "room"
};

// Component "mode".
struct Mode {
  std::string id;     // "id": the mode name
  ModeAction action;  // "action"
};

// The keys are capitalised in the database; lower-case keys fill the fields
// too (keys are matched without regard to case when no exact key exists).
struct TimerAction {
  std::string type;       // "Type"
  int32_t shortcut = 0;   // "Shortcut"
  std::string mode;       // "Mode"
  ShortcutAction action;  // "Action"
};

// Component "timer".
struct Timer {
  TimerAction action;    // "Action"
  ClientType client;     // "client"
  bool enabled = false;  // "enabled"
  JsonObject time;       // "time"
  int32_t id = 0;        // "id"
};

// Component "service" (a single record).
struct OstrelServices {
  JsonObject fire_alarm;  // "fireAlarm"
};

// ---- Writers ----------------------------------------------------------------

// Write the record as one JSON value, members in the order of the record's
// fields. Stored JSON texts are written as they are.
void WriteJson(tosk::JsonWriter& w, const ClientType& client);
void WriteJson(tosk::JsonWriter& w, const DeviceTOSK& tosk);
void WriteJson(tosk::JsonWriter& w, const Service& service);
void WriteJson(tosk::JsonWriter& w, const Device& device);
void WriteJson(tosk::JsonWriter& w, const ThingTOSK& tosk);
void WriteJson(tosk::JsonWriter& w, const Thing& thing);

// The compact JSON text of the record. Cannot fail for these records (they
// hold no floating-point numbers); the Result is the writer's.
tosk::Result<std::string> ToJson(const Device& device);
tosk::Result<std::string> ToJson(const Thing& thing);

}  // namespace framework::prime
