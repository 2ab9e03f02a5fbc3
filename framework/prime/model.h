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
  std::optional<std::string> Name;           // "name"
  std::optional<std::string> OpenStateType;  // "openStateType"
};

// A device's place in its radio adapter.
struct DeviceTOSK {
  std::string Adapter;          // "adapter": the adapter's service name
  std::string Address;          // "address": the node address in the adapter
  std::string AdapterResource;  // "adapter_resource"
  std::string AdapterAddress;   // "adapter_address"
  std::string Group;            // "group"
};

// One TOSK service of a device.
struct Service {
  std::string Addr;      // "addr": topic address, e.g. "/rt:dev/rn:zw/ad:1/sv:x/ad:3_0"
  bool Enabled = false;  // "enabled"
  std::vector<std::string> Interfaces;  // "intf"
  JsonObject Props;                     // "props"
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
  DeviceTOSK TOSK;                           // "tosk"
  ClientType Client;                         // "client"
  std::optional<std::string> Functionality;  // "functionality"
  ServiceMap Services;                       // "services"
  int32_t ID = 0;                            // "id"
  bool Lrn = false;                          // "lrn"
  std::string Model;                         // "model"
  std::string ModelAlias;                    // "modelAlias"
  JsonObject Param;                          // "param"
  bool Problem = false;                      // "problem"
  std::optional<int32_t> Room;               // "room": room id
  JsonObject Changes;                        // "changes"
  std::optional<int32_t> ThingID;            // "thing": id of the owning thing
  JsonObject Type;  // "type": {"type": s, "subtype": s, "supported": {type: [subtype...]}}

  // The client name when set (even when empty); else ModelAlias when not
  // empty; else Model.
  const std::string& GetName() const;
  // ThingID / Room, 0 when unset.
  int32_t GetThingID() const { return ThingID.value_or(0); }
  int32_t GetRoomID() const { return Room.value_or(0); }
  // The member "type" / "subtype" of Type when it is a string, else "".
  std::string GetType() const;
  std::string GetSubType() const;
  // True when Type's member "supported" is an object whose member `type` is
  // an array holding the string `subtype`.
  bool SupportsSubType(std::string_view type, std::string_view subtype) const;

  // True when the service `name` exists with a non-null entry.
  bool HasService(std::string_view name) const { return Services.Find(name) != nullptr; }
  // The service `name`; nullptr when missing or null.
  const Service* GetService(std::string_view name) const { return Services.Find(name); }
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
  std::string Address;          // "address"
  std::string AdapterService;   // "adapter_service"
  std::string AdapterResource;  // "adapter_resource"
  std::string AdapterAddress;   // "adapter_address"
};

// A physical unit that owns devices (component "thing").
struct Thing {
  int32_t ID = 0;                // "id"
  ThingTOSK TOSK;                // "tosk"
  std::string Address;           // "addr"
  std::string Name;              // "name"
  std::vector<int32_t> Devices;  // "devices": device ids
  JsonObject Props;              // "props"
  int32_t RoomID = 0;            // "room"
};

struct RoomHeating {
  double Desired = 0;       // "desired"
  double Target = 0;        // "target"
  bool Thermostat = false;  // "thermostat"
  bool Actuator = false;    // "actuator"
  std::string Power;        // "power"
};

struct RoomParams {
  RoomHeating Heating;               // "heating"
  JsonValue Lighting;                // "lighting"
  JsonValue Security;                // "security"
  std::vector<std::string> Sensors;  // "sensors"
  JsonValue Shading;                 // "shading"
  JsonValue Triggers;                // "triggers"
};

// Component "room".
struct Room {
  std::string Alias;                // "alias"
  int32_t ID = 0;                   // "id"
  RoomParams Param;                 // "param"
  ClientType Client;                // "client"
  std::optional<std::string> Type;  // "type"
  std::optional<int32_t> Area;      // "area": area id
  bool Outside = false;             // "outside"

  // Area, 0 when unset.
  int32_t GetAreaID() const { return Area.value_or(0); }
};

struct AreaProps {
  std::string HNumber;  // "hNumber"
  std::string TransNr;  // "transNr"
};

// Component "area".
struct Area {
  int32_t ID = 0;    // "id"
  std::string Name;  // "name"
  std::string Type;  // "type"
  AreaProps Props;   // "props"
};

// Component "house" (a single record).
struct House {
  JsonValue Learning;  // "learning"
  std::string Mode;    // "mode"
  tosk::Time Time;     // "time": RFC 3339
};

struct HubMode {
  std::string Current;   // "current"
  std::string Previous;  // "prev"
};

// Component "hub" (a single record).
struct Hub {
  HubMode Mode;  // "mode"
};

using ActionDevice = JsonObject;
using ActionRoom = JsonObject;

struct ShortcutAction {
  std::map<int32_t, ActionDevice> Device;  // "attribute": by device id
  std::map<int32_t, ActionRoom> Room;      // "room": by room id
};

// Component "shortcut".
struct Shortcut {
  int32_t ID = 0;         // "id"
  ClientType Client;      // "client"
  ShortcutAction Action;  // "action"
};

struct ModeAction {
  ActionDevice Device;  // "attribute"
  ActionRoom Room;      // "room"
};

// Component "mode".
struct Mode {
  std::string ID;     // "id": the mode name
  ModeAction Action;  // "action"
};

// The keys are capitalised in the database; lower-case keys fill the fields
// too (keys are matched without regard to case when no exact key exists).
struct TimerAction {
  std::string Type;       // "Type"
  int32_t Shortcut = 0;   // "Shortcut"
  std::string Mode;       // "Mode"
  ShortcutAction Action;  // "Action"
};

// Component "timer".
struct Timer {
  TimerAction Action;    // "Action"
  ClientType Client;     // "client"
  bool Enabled = false;  // "enabled"
  JsonObject Time;       // "time"
  int32_t ID = 0;        // "id"
};

// Component "service" (a single record).
struct OstrelServices {
  JsonObject FireAlarm;  // "fireAlarm"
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
