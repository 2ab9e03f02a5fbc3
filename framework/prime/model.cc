/*
 * Implements the device database records: ordered service lookup, Device accessors over its
 * services and its "type" JSON, and the readers and writers. Each reader hands a constant table of
 * JSON keys and member pointers to ReadRecord. The ServiceMap reader walks the object's members,
 * and the ServiceMap constructor then sorts them and drops duplicates. The writers emit members in
 * field order, copy stored JSON texts raw, and write null or omit members as each record requires.
 */
#include "framework/prime/model.h"

#include <algorithm>

#include "framework/prime/decode.h"

namespace framework::prime {

// ---- ServiceMap ---------------------------------------------------------------

ServiceMap::ServiceMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // A stable sort keeps equal names in input order, so the following unique keeps the first of
  // them. For example, [b:x, a:y, b:z] sorts to [a:y, b:x, b:z] and ends as [a:y, b:x].
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  auto last = std::unique(entries_.begin(), entries_.end(),
                          [](const Entry& a, const Entry& b) { return a.first == b.first; });
  entries_.erase(last, entries_.end());
  // Drops capacity left over from the reader's reserve and from the erased duplicates.
  entries_.shrink_to_fit();
}

bool ServiceMap::Contains(std::string_view name) const {
  // The binary search relies on the constructor's sorted, duplicate-free order. A default map is
  // empty and always gives false.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  return it != entries_.end() && it->first == name;
}

const Service* ServiceMap::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  // A null entry is found by Contains yet gives nullptr here, so HasService is false for it.
  if (it == entries_.end() || it->first != name || !it->second) return nullptr;
  return &*it->second;
}

// ---- Device accessors ----------------------------------------------------------

const std::string& Device::GetName() const {
  // Returns a reference into this device, valid only while the device lives. An empty client name
  // still wins over model_alias.
  if (client.name) return *client.name;
  if (!model_alias.empty()) return model_alias;
  return model;
}

namespace {

// The member `key` of `object` when it is a string, else "".
std::string StringMember(const JsonValue& object, std::string_view key) {
  // Member gives none for a null or non-object value. The kind check keeps numbers or objects from
  // turning into text, and a failed decode also gives "".
  auto member = object.Member(key);
  if (!member || member->GetKind() != JsonValue::Kind::kString) return "";
  std::string s;
  if (!DecodeValue(*member, s)) return "";
  return s;
}

}  // namespace

std::string Device::GetType() const { return StringMember(type, "type"); }

std::string Device::GetSubType() const { return StringMember(type, "subtype"); }

bool Device::SupportsSubType(std::string_view type, std::string_view subtype) const {
  // `this->` is needed because the parameter `type` hides the member.
  auto supported = this->type.Member("supported");
  if (!supported || supported->GetKind() != JsonValue::Kind::kObject) return false;
  auto subtypes = supported->Member(type);
  if (!subtypes || subtypes->GetKind() != JsonValue::Kind::kArray) return false;
  // Decodes the array into raw elements so that non-string elements can be skipped instead of
  // failing the whole check.
  std::vector<JsonValue> elements;
  if (!DecodeValue(*subtypes, elements)) return false;
  for (const JsonValue& e : elements) {
    if (e.GetKind() != JsonValue::Kind::kString) continue;
    std::string s;
    if (DecodeValue(e, s) && s == subtype) return true;
  }
  return false;
}

bool Device::HasInterfaces(std::string_view service,
                           std::span<const std::string_view> interfaces) const {
  const Service* s = GetService(service);
  if (s == nullptr) return false;
  // Each name is a linear search over the service's interfaces. With no names the loop is skipped,
  // and the result is true once the service exists.
  for (std::string_view name : interfaces) {
    if (std::find(s->interfaces.begin(), s->interfaces.end(), name) == s->interfaces.end()) {
      return false;
    }
  }
  return true;
}

std::optional<JsonValue> Device::GetServiceProperty(std::string_view service,
                                                    std::string_view property) const {
  const Service* s = GetService(service);
  if (s == nullptr) return std::nullopt;
  // props is an object or null; a null props gives none for every property.
  return s->props.Member(property);
}

std::string Device::GetServicePropertyString(std::string_view service,
                                             std::string_view property) const {
  std::string out;
  // The failure check returns "" because `out` may be partly filled on failure. The two functions
  // below do the same with an empty list and 0.
  if (!GetServicePropertyObject(service, property, out)) return "";
  return out;
}

std::vector<std::string> Device::GetServicePropertyStrings(std::string_view service,
                                                           std::string_view property) const {
  std::vector<std::string> out;
  if (!GetServicePropertyObject(service, property, out)) return {};
  return out;
}

int64_t Device::GetServicePropertyInteger(std::string_view service,
                                          std::string_view property) const {
  int64_t out = 0;
  if (!GetServicePropertyObject(service, property, out)) return 0;
  return out;
}

bool Device::MatchesTopic(std::string_view topic) const {
  for (const auto& [name, service] : services) {
    // This is a substring test, not equality, so an empty addr matches any topic. Null entries are
    // skipped, and services are tried in name order.
    if (service && topic.find(service->addr) != std::string_view::npos) return true;
  }
  return false;
}

bool Device::HasServiceAddress(std::string_view address) const {
  for (const auto& [name, service] : services) {
    if (service && service->addr == address) return true;
  }
  return false;
}

// Duplicates are kept. Sorting makes the result independent of service names, for example services
// b at "/x" and a at "/y" still give ["/x", "/y"].
std::vector<std::string> Device::GetAddresses() const {
  std::vector<std::string> out;
  out.reserve(services.size());
  for (const auto& [name, service] : services) {
    if (service) out.push_back(service->addr);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Readers ---------------------------------------------------------------------

namespace {

// Each table pairs a JSON member key with the record field it fills and is passed to ReadRecord
// below. Keys can differ from field names, for example "intf" fills interfaces and "thing" fills
// thing_id.
constexpr FieldReader kClientTypeFields[] = {
    Field<&ClientType::name>("name"),
    Field<&ClientType::open_state_type>("openStateType"),
};

constexpr FieldReader kDeviceTOSKFields[] = {
    Field<&DeviceTOSK::adapter>("adapter"),
    Field<&DeviceTOSK::address>("address"),
    Field<&DeviceTOSK::adapter_resource>("adapter_resource"),
    Field<&DeviceTOSK::adapter_address>("adapter_address"),
    Field<&DeviceTOSK::group>("group"),
};

constexpr FieldReader kServiceFields[] = {
    Field<&Service::addr>("addr"),
    Field<&Service::enabled>("enabled"),
    Field<&Service::interfaces>("intf"),
    Field<&Service::props>("props"),
};

constexpr FieldReader kDeviceFields[] = {
    Field<&Device::tosk>("tosk"),
    Field<&Device::client>("client"),
    Field<&Device::functionality>("functionality"),
    Field<&Device::services>("services"),
    Field<&Device::id>("id"),
    Field<&Device::lrn>("lrn"),
    Field<&Device::model>("model"),
    Field<&Device::model_alias>("modelAlias"),
    Field<&Device::param>("param"),
    Field<&Device::problem>("problem"),
    Field<&Device::room>("room"),
    Field<&Device::changes>("changes"),
    Field<&Device::thing_id>("thing"),
    Field<&Device::type>("type"),
};

constexpr FieldReader kThingTOSKFields[] = {
    Field<&ThingTOSK::address>("address"),
    Field<&ThingTOSK::adapter_service>("adapter_service"),
    Field<&ThingTOSK::adapter_resource>("adapter_resource"),
    Field<&ThingTOSK::adapter_address>("adapter_address"),
};

constexpr FieldReader kThingFields[] = {
    Field<&Thing::id>("id"),           Field<&Thing::tosk>("tosk"),
    Field<&Thing::address>("addr"),    Field<&Thing::name>("name"),
    Field<&Thing::devices>("devices"), Field<&Thing::props>("props"),
    Field<&Thing::room_id>("room"),
};

constexpr FieldReader kRoomHeatingFields[] = {
    Field<&RoomHeating::desired>("desired"),       Field<&RoomHeating::target>("target"),
    Field<&RoomHeating::thermostat>("thermostat"), Field<&RoomHeating::actuator>("actuator"),
    Field<&RoomHeating::power>("power"),
};

constexpr FieldReader kRoomParamsFields[] = {
    Field<&RoomParams::heating>("heating"),   Field<&RoomParams::lighting>("lighting"),
    Field<&RoomParams::security>("security"), Field<&RoomParams::sensors>("sensors"),
    Field<&RoomParams::shading>("shading"),   Field<&RoomParams::triggers>("triggers"),
};

constexpr FieldReader kRoomFields[] = {
    Field<&Room::alias>("alias"),     Field<&Room::id>("id"),     Field<&Room::param>("param"),
    Field<&Room::client>("client"),   Field<&Room::type>("type"), Field<&Room::area>("area"),
    Field<&Room::outside>("outside"),
};

constexpr FieldReader kAreaPropsFields[] = {
    Field<&AreaProps::h_number>("hNumber"),
    Field<&AreaProps::trans_nr>("transNr"),
};

constexpr FieldReader kAreaFields[] = {
    Field<&Area::id>("id"),
    Field<&Area::name>("name"),
    Field<&Area::type>("type"),
    Field<&Area::props>("props"),
};

constexpr FieldReader kHouseFields[] = {
    Field<&House::learning>("learning"),
    Field<&House::mode>("mode"),
    Field<&House::time>("time"),
};

constexpr FieldReader kHubModeFields[] = {
    Field<&HubMode::current>("current"),
    Field<&HubMode::previous>("prev"),
};

constexpr FieldReader kHubFields[] = {
    Field<&Hub::mode>("mode"),
};

// The "attribute" key fills the device map here and in ModeAction.
constexpr FieldReader kShortcutActionFields[] = {
    Field<&ShortcutAction::device>("attribute"),
    Field<&ShortcutAction::room>("room"),
};

constexpr FieldReader kShortcutFields[] = {
    Field<&Shortcut::id>("id"),
    Field<&Shortcut::client>("client"),
    Field<&Shortcut::action>("action"),
};

constexpr FieldReader kModeActionFields[] = {
    Field<&ModeAction::device>("attribute"),
    Field<&ModeAction::room>("room"),
};

constexpr FieldReader kModeFields[] = {
    Field<&Mode::id>("id"),
    Field<&Mode::action>("action"),
};

// The timer tables use capitalised keys, matching TimerAction's field comments, while Timer's
// "client", "enabled", "time" and "id" are lower-case.
constexpr FieldReader kTimerActionFields[] = {
    Field<&TimerAction::type>("Type"),
    Field<&TimerAction::shortcut>("Shortcut"),
    Field<&TimerAction::mode>("Mode"),
    Field<&TimerAction::action>("Action"),
};

constexpr FieldReader kTimerFields[] = {
    Field<&Timer::action>("Action"),   Field<&Timer::client>("client"),
    Field<&Timer::enabled>("enabled"), Field<&Timer::time>("time"),
    Field<&Timer::id>("id"),
};

constexpr FieldReader kOstrelServicesFields[] = {
    Field<&OstrelServices::fire_alarm>("fireAlarm"),
};

}  // namespace

// Each overload pairs a record type with its table and a type name for ReadRecord.
tosk::Status ReadValue(JsonIn v, ClientType& out) {
  return ReadRecord(v, out, "ClientType", kClientTypeFields);
}
tosk::Status ReadValue(JsonIn v, DeviceTOSK& out) {
  return ReadRecord(v, out, "DeviceTOSK", kDeviceTOSKFields);
}
tosk::Status ReadValue(JsonIn v, Service& out) {
  return ReadRecord(v, out, "Service", kServiceFields);
}
tosk::Status ReadValue(JsonIn v, Device& out) {
  return ReadRecord(v, out, "Device", kDeviceFields);
}
tosk::Status ReadValue(JsonIn v, ThingTOSK& out) {
  return ReadRecord(v, out, "ThingTOSK", kThingTOSKFields);
}
tosk::Status ReadValue(JsonIn v, Thing& out) { return ReadRecord(v, out, "Thing", kThingFields); }
tosk::Status ReadValue(JsonIn v, RoomHeating& out) {
  return ReadRecord(v, out, "RoomHeating", kRoomHeatingFields);
}
tosk::Status ReadValue(JsonIn v, RoomParams& out) {
  return ReadRecord(v, out, "RoomParams", kRoomParamsFields);
}
tosk::Status ReadValue(JsonIn v, Room& out) { return ReadRecord(v, out, "Room", kRoomFields); }
tosk::Status ReadValue(JsonIn v, AreaProps& out) {
  return ReadRecord(v, out, "AreaProps", kAreaPropsFields);
}
tosk::Status ReadValue(JsonIn v, Area& out) { return ReadRecord(v, out, "Area", kAreaFields); }
tosk::Status ReadValue(JsonIn v, House& out) { return ReadRecord(v, out, "House", kHouseFields); }
tosk::Status ReadValue(JsonIn v, HubMode& out) {
  return ReadRecord(v, out, "HubMode", kHubModeFields);
}
tosk::Status ReadValue(JsonIn v, Hub& out) { return ReadRecord(v, out, "Hub", kHubFields); }
tosk::Status ReadValue(JsonIn v, ShortcutAction& out) {
  return ReadRecord(v, out, "ShortcutAction", kShortcutActionFields);
}
tosk::Status ReadValue(JsonIn v, Shortcut& out) {
  return ReadRecord(v, out, "Shortcut", kShortcutFields);
}
tosk::Status ReadValue(JsonIn v, ModeAction& out) {
  return ReadRecord(v, out, "ModeAction", kModeActionFields);
}
tosk::Status ReadValue(JsonIn v, Mode& out) { return ReadRecord(v, out, "Mode", kModeFields); }
tosk::Status ReadValue(JsonIn v, TimerAction& out) {
  return ReadRecord(v, out, "TimerAction", kTimerActionFields);
}
tosk::Status ReadValue(JsonIn v, Timer& out) { return ReadRecord(v, out, "Timer", kTimerFields); }
tosk::Status ReadValue(JsonIn v, OstrelServices& out) {
  return ReadRecord(v, out, "OstrelServices", kOstrelServicesFields);
}

// The kind is found before any member is read, so a malformed value fails without touching `out`.
tosk::Status ReadValue(JsonIn v, ServiceMap& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  // Null reads as an empty map, like the other non-optional fields.
  if (*kind == JsonValue::Kind::kNull) {
    out = ServiceMap();
    return tosk::Ok();
  }
  // Any other kind fails with a message naming the kind and "map", with no partial result.
  if (*kind != JsonValue::Kind::kObject) return tosk::Fail(internal::KindError(*kind, "map"));
  using Entries = std::vector<ServiceMap::Entry>;
  Entries entries;
  // The walker passes the entries through an untyped pointer. The first callback receives the
  // member count for a single reserve, and the second runs once per member in text order.
  auto walked = internal::ForEachMember(
      v, &entries, [](void* e, size_t count) { static_cast<Entries*>(e)->reserve(count); },
      [](void* e, std::string_view key, JsonIn value) -> tosk::Status {
        // The entry is added as null before reading, so the read fills its optional Service in
        // place.
        auto& entry = static_cast<Entries*>(e)->emplace_back(std::string(key), std::nullopt);
        if (auto s = ReadValue(value, entry.second); !s) {
          // Prefixes the member's key to the error, so a failure under "x" reads "[x]: " followed
          // by the inner message.
          return tosk::Fail(tosk::Error::Wrapf(s.error(), "[{}]: ", key));
        }
        return tosk::Ok();
      });
  // On failure `out` keeps its old value, because it is assigned only after every member has been
  // read.
  if (!walked) return walked;
  // The constructor sorts the entries by name and keeps the first of any duplicated key, for
  // example "a", then "a", then "b" gives two entries.
  out = ServiceMap(std::move(entries));
  return tosk::Ok();
}

// ---- Writers ---------------------------------------------------------------------

namespace {

// An absent optional is written as JSON null, not omitted, so its key must already be written.
template <class T, class F>
void OptionalValue(tosk::JsonWriter& w, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    w.Null();
  }
}

// Stored texts are compact, so an object with only whitespace inside is already "{}" and this
// comparison catches it.
bool IsEmptyObject(const JsonObject& o) { return o.IsNull() || o.Text() == "{}"; }

}  // namespace

// Unset members are omitted, so a client with neither set is written as {}.
void WriteJson(tosk::JsonWriter& w, const ClientType& client) {
  w.BeginObject();
  if (client.name) w.Member("name", std::string_view(*client.name));
  if (client.open_state_type) w.Member("openStateType", std::string_view(*client.open_state_type));
  w.EndObject();
}

// All five members are written even when empty.
void WriteJson(tosk::JsonWriter& w, const DeviceTOSK& tosk) {
  w.BeginObject();
  w.Member("adapter", std::string_view(tosk.adapter));
  w.Member("address", std::string_view(tosk.address));
  w.Member("adapter_resource", std::string_view(tosk.adapter_resource));
  w.Member("adapter_address", std::string_view(tosk.adapter_address));
  w.Member("group", std::string_view(tosk.group));
  w.EndObject();
}

// "intf" and "props" are always present: an empty interface list is written as null rather than
// [], and a null props as "null".
void WriteJson(tosk::JsonWriter& w, const Service& service) {
  w.BeginObject();
  if (!service.addr.empty()) w.Member("addr", std::string_view(service.addr));
  if (service.enabled) w.Member("enabled", true);
  w.Key("intf");
  if (service.interfaces.empty()) {
    w.Null();
  } else {
    w.StringArray(service.interfaces);
  }
  w.Key("props");
  // Raw copies the stored text unchecked. It is valid JSON because every JsonObject is checked
  // when made.
  w.Raw(service.props.Text());
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const Device& device) {
  w.BeginObject();
  w.Key("tosk");
  WriteJson(w, device.tosk);
  w.Key("client");
  WriteJson(w, device.client);
  w.Key("functionality");
  OptionalValue(w, device.functionality, [&](const std::string& s) { w.String(s); });
  w.Key("services");
  // An empty map is written as null. Null entries keep their key with a null value, in the map's
  // name order.
  if (device.services.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, service] : device.services) {
      w.Key(name);
      OptionalValue(w, service, [&](const Service& s) { WriteJson(w, s); });
    }
    w.EndObject();
  }
  // id, lrn, model, modelAlias and problem are always written, even at zero or empty.
  w.Member("id", device.id);
  w.Member("lrn", device.lrn);
  w.Member("model", std::string_view(device.model));
  w.Member("modelAlias", std::string_view(device.model_alias));
  w.Key("param");
  w.Raw(device.param.Text());
  w.Member("problem", device.problem);
  w.Key("room");
  // An unset room or thing is written as null rather than 0, unlike GetRoomID.
  OptionalValue(w, device.room, [&](int32_t id) { w.Int(id); });
  w.Key("changes");
  w.Raw(device.changes.Text());
  w.Key("thing");
  OptionalValue(w, device.thing_id, [&](int32_t id) { w.Int(id); });
  w.Key("type");
  w.Raw(device.type.Text());
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const ThingTOSK& tosk) {
  w.BeginObject();
  w.Member("address", std::string_view(tosk.address));
  w.Member("adapter_service", std::string_view(tosk.adapter_service));
  w.Member("adapter_resource", std::string_view(tosk.adapter_resource));
  w.Member("adapter_address", std::string_view(tosk.adapter_address));
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const Thing& thing) {
  w.BeginObject();
  w.Member("id", thing.id);
  w.Key("tosk");
  WriteJson(w, thing.tosk);
  w.Member("addr", std::string_view(thing.address));
  w.Member("name", std::string_view(thing.name));
  // devices is omitted when empty and props when null or {}, while room is always written, 0
  // included.
  if (!thing.devices.empty()) {
    w.Key("devices");
    w.BeginArray();
    for (int32_t id : thing.devices) w.Int(id);
    w.EndArray();
  }
  if (!IsEmptyObject(thing.props)) {
    w.Key("props");
    w.Raw(thing.props.Text());
  }
  w.Member("room", thing.room_id);
  w.EndObject();
}

// The writer's Finish supplies the Result, so any error it reports is passed through as is.
tosk::Result<std::string> ToJson(const Device& device) {
  tosk::JsonWriter w;
  WriteJson(w, device);
  return w.Finish();
}

tosk::Result<std::string> ToJson(const Thing& thing) {
  tosk::JsonWriter w;
  WriteJson(w, thing);
  return w.Finish();
}

}  // namespace framework::prime
