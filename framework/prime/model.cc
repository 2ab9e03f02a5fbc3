#include "framework/prime/model.h"

#include <algorithm>

#include "framework/prime/decode.h"

namespace framework::prime {

// ---- ServiceMap ---------------------------------------------------------------

ServiceMap::ServiceMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  auto last = std::unique(entries_.begin(), entries_.end(),
                          [](const Entry& a, const Entry& b) { return a.first == b.first; });
  entries_.erase(last, entries_.end());
  entries_.shrink_to_fit();
}

bool ServiceMap::Contains(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  return it != entries_.end() && it->first == name;
}

const Service* ServiceMap::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  if (it == entries_.end() || it->first != name || !it->second) return nullptr;
  return &*it->second;
}

// ---- Device accessors ----------------------------------------------------------

const std::string& Device::GetName() const {
  if (Client.Name) return *Client.Name;
  if (!ModelAlias.empty()) return ModelAlias;
  return Model;
}

namespace {

// The member `key` of `object` when it is a string, else "".
std::string StringMember(const JsonValue& object, std::string_view key) {
  auto member = object.Member(key);
  if (!member || member->kind() != JsonValue::Kind::kString) return "";
  std::string s;
  if (!DecodeValue(*member, s)) return "";
  return s;
}

}  // namespace

std::string Device::GetType() const { return StringMember(Type, "type"); }

std::string Device::GetSubType() const { return StringMember(Type, "subtype"); }

bool Device::SupportsSubType(std::string_view type, std::string_view subtype) const {
  auto supported = Type.Member("supported");
  if (!supported || supported->kind() != JsonValue::Kind::kObject) return false;
  auto subtypes = supported->Member(type);
  if (!subtypes || subtypes->kind() != JsonValue::Kind::kArray) return false;
  std::vector<JsonValue> elements;
  if (!DecodeValue(*subtypes, elements)) return false;
  for (const JsonValue& e : elements) {
    if (e.kind() != JsonValue::Kind::kString) continue;
    std::string s;
    if (DecodeValue(e, s) && s == subtype) return true;
  }
  return false;
}

bool Device::HasInterfaces(std::string_view service,
                           std::span<const std::string_view> interfaces) const {
  const Service* s = GetService(service);
  if (s == nullptr) return false;
  for (std::string_view name : interfaces) {
    if (std::find(s->Interfaces.begin(), s->Interfaces.end(), name) == s->Interfaces.end()) {
      return false;
    }
  }
  return true;
}

std::optional<JsonValue> Device::GetServiceProperty(std::string_view service,
                                                    std::string_view property) const {
  const Service* s = GetService(service);
  if (s == nullptr) return std::nullopt;
  return s->Props.Member(property);
}

std::string Device::GetServicePropertyString(std::string_view service,
                                             std::string_view property) const {
  std::string out;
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
  for (const auto& [name, service] : Services) {
    if (service && topic.find(service->Addr) != std::string_view::npos) return true;
  }
  return false;
}

bool Device::HasServiceAddress(std::string_view address) const {
  for (const auto& [name, service] : Services) {
    if (service && service->Addr == address) return true;
  }
  return false;
}

std::vector<std::string> Device::GetAddresses() const {
  std::vector<std::string> out;
  out.reserve(Services.size());
  for (const auto& [name, service] : Services) {
    if (service) out.push_back(service->Addr);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Readers ---------------------------------------------------------------------

namespace {

constexpr FieldReader kClientTypeFields[] = {
    Field<&ClientType::Name>("name"),
    Field<&ClientType::OpenStateType>("openStateType"),
};

constexpr FieldReader kDeviceTOSKFields[] = {
    Field<&DeviceTOSK::Adapter>("adapter"),
    Field<&DeviceTOSK::Address>("address"),
    Field<&DeviceTOSK::AdapterResource>("adapter_resource"),
    Field<&DeviceTOSK::AdapterAddress>("adapter_address"),
    Field<&DeviceTOSK::Group>("group"),
};

constexpr FieldReader kServiceFields[] = {
    Field<&Service::Addr>("addr"),
    Field<&Service::Enabled>("enabled"),
    Field<&Service::Interfaces>("intf"),
    Field<&Service::Props>("props"),
};

constexpr FieldReader kDeviceFields[] = {
    Field<&Device::TOSK>("tosk"),
    Field<&Device::Client>("client"),
    Field<&Device::Functionality>("functionality"),
    Field<&Device::Services>("services"),
    Field<&Device::ID>("id"),
    Field<&Device::Lrn>("lrn"),
    Field<&Device::Model>("model"),
    Field<&Device::ModelAlias>("modelAlias"),
    Field<&Device::Param>("param"),
    Field<&Device::Problem>("problem"),
    Field<&Device::Room>("room"),
    Field<&Device::Changes>("changes"),
    Field<&Device::ThingID>("thing"),
    Field<&Device::Type>("type"),
};

constexpr FieldReader kThingTOSKFields[] = {
    Field<&ThingTOSK::Address>("address"),
    Field<&ThingTOSK::AdapterService>("adapter_service"),
    Field<&ThingTOSK::AdapterResource>("adapter_resource"),
    Field<&ThingTOSK::AdapterAddress>("adapter_address"),
};

constexpr FieldReader kThingFields[] = {
    Field<&Thing::ID>("id"),           Field<&Thing::TOSK>("tosk"),
    Field<&Thing::Address>("addr"),    Field<&Thing::Name>("name"),
    Field<&Thing::Devices>("devices"), Field<&Thing::Props>("props"),
    Field<&Thing::RoomID>("room"),
};

constexpr FieldReader kRoomHeatingFields[] = {
    Field<&RoomHeating::Desired>("desired"),       Field<&RoomHeating::Target>("target"),
    Field<&RoomHeating::Thermostat>("thermostat"), Field<&RoomHeating::Actuator>("actuator"),
    Field<&RoomHeating::Power>("power"),
};

constexpr FieldReader kRoomParamsFields[] = {
    Field<&RoomParams::Heating>("heating"),   Field<&RoomParams::Lighting>("lighting"),
    Field<&RoomParams::Security>("security"), Field<&RoomParams::Sensors>("sensors"),
    Field<&RoomParams::Shading>("shading"),   Field<&RoomParams::Triggers>("triggers"),
};

constexpr FieldReader kRoomFields[] = {
    Field<&Room::Alias>("alias"),     Field<&Room::ID>("id"),     Field<&Room::Param>("param"),
    Field<&Room::Client>("client"),   Field<&Room::Type>("type"), Field<&Room::Area>("area"),
    Field<&Room::Outside>("outside"),
};

constexpr FieldReader kAreaPropsFields[] = {
    Field<&AreaProps::HNumber>("hNumber"),
    Field<&AreaProps::TransNr>("transNr"),
};

constexpr FieldReader kAreaFields[] = {
    Field<&Area::ID>("id"),
    Field<&Area::Name>("name"),
    Field<&Area::Type>("type"),
    Field<&Area::Props>("props"),
};

constexpr FieldReader kHouseFields[] = {
    Field<&House::Learning>("learning"),
    Field<&House::Mode>("mode"),
    Field<&House::Time>("time"),
};

constexpr FieldReader kHubModeFields[] = {
    Field<&HubMode::Current>("current"),
    Field<&HubMode::Previous>("prev"),
};

constexpr FieldReader kHubFields[] = {
    Field<&Hub::Mode>("mode"),
};

constexpr FieldReader kShortcutActionFields[] = {
    Field<&ShortcutAction::Device>("attribute"),
    Field<&ShortcutAction::Room>("room"),
};

constexpr FieldReader kShortcutFields[] = {
    Field<&Shortcut::ID>("id"),
    Field<&Shortcut::Client>("client"),
    Field<&Shortcut::Action>("action"),
};

constexpr FieldReader kModeActionFields[] = {
    Field<&ModeAction::Device>("attribute"),
    Field<&ModeAction::Room>("room"),
};

constexpr FieldReader kModeFields[] = {
    Field<&Mode::ID>("id"),
    Field<&Mode::Action>("action"),
};

constexpr FieldReader kTimerActionFields[] = {
    Field<&TimerAction::Type>("Type"),
    Field<&TimerAction::Shortcut>("Shortcut"),
    Field<&TimerAction::Mode>("Mode"),
    Field<&TimerAction::Action>("Action"),
};

constexpr FieldReader kTimerFields[] = {
    Field<&Timer::Action>("Action"),   Field<&Timer::Client>("client"),
    Field<&Timer::Enabled>("enabled"), Field<&Timer::Time>("time"),
    Field<&Timer::ID>("id"),
};

constexpr FieldReader kOstrelServicesFields[] = {
    Field<&OstrelServices::FireAlarm>("fireAlarm"),
};

}  // namespace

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

tosk::Status ReadValue(JsonIn v, ServiceMap& out) {
  auto kind = internal::KindOf(v);
  if (!kind) return tosk::Fail(kind.error());
  if (*kind == JsonValue::Kind::kNull) {
    out = ServiceMap();
    return tosk::Ok();
  }
  if (*kind != JsonValue::Kind::kObject) return tosk::Fail(internal::KindError(*kind, "map"));
  simdjson::ondemand::object obj;
  if (auto err = v.get_object().get(obj); err) return tosk::Fail(internal::ParseError(err));
  size_t count = 0;
  if (auto err = obj.count_fields().get(count); err) return tosk::Fail(internal::ParseError(err));
  std::vector<ServiceMap::Entry> entries;
  entries.reserve(count);
  for (auto member : obj) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (auto err = std::move(member).get(field); err) {
      return tosk::Fail(internal::ParseError(err));
    }
    if (auto err = field.unescaped_key().get(key); err) {
      return tosk::Fail(internal::ParseError(err));
    }
    auto& entry = entries.emplace_back(std::string(key), std::nullopt);
    if (auto s = ReadValue(field.value(), entry.second); !s) {
      return tosk::Fail(tosk::Error::Wrapf(s.error(), "[{}]: ", key));
    }
  }
  out = ServiceMap(std::move(entries));
  return tosk::Ok();
}

// ---- Writers ---------------------------------------------------------------------

namespace {

template <class T, class F>
void OptionalValue(tosk::JsonWriter& w, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    w.Null();
  }
}

bool IsEmptyObject(const JsonObject& o) { return o.IsNull() || o.Text() == "{}"; }

}  // namespace

void WriteJson(tosk::JsonWriter& w, const ClientType& client) {
  w.BeginObject();
  if (client.Name) w.Member("name", std::string_view(*client.Name));
  if (client.OpenStateType) w.Member("openStateType", std::string_view(*client.OpenStateType));
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const DeviceTOSK& tosk) {
  w.BeginObject();
  w.Member("adapter", std::string_view(tosk.Adapter));
  w.Member("address", std::string_view(tosk.Address));
  w.Member("adapter_resource", std::string_view(tosk.AdapterResource));
  w.Member("adapter_address", std::string_view(tosk.AdapterAddress));
  w.Member("group", std::string_view(tosk.Group));
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const Service& service) {
  w.BeginObject();
  if (!service.Addr.empty()) w.Member("addr", std::string_view(service.Addr));
  if (service.Enabled) w.Member("enabled", true);
  w.Key("intf");
  if (service.Interfaces.empty()) {
    w.Null();
  } else {
    w.StringArray(service.Interfaces);
  }
  w.Key("props");
  w.Raw(service.Props.Text());
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const Device& device) {
  w.BeginObject();
  w.Key("tosk");
  WriteJson(w, device.TOSK);
  w.Key("client");
  WriteJson(w, device.Client);
  w.Key("functionality");
  OptionalValue(w, device.Functionality, [&](const std::string& s) { w.String(s); });
  w.Key("services");
  if (device.Services.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, service] : device.Services) {
      w.Key(name);
      OptionalValue(w, service, [&](const Service& s) { WriteJson(w, s); });
    }
    w.EndObject();
  }
  w.Member("id", device.ID);
  w.Member("lrn", device.Lrn);
  w.Member("model", std::string_view(device.Model));
  w.Member("modelAlias", std::string_view(device.ModelAlias));
  w.Key("param");
  w.Raw(device.Param.Text());
  w.Member("problem", device.Problem);
  w.Key("room");
  OptionalValue(w, device.Room, [&](int32_t id) { w.Int(id); });
  w.Key("changes");
  w.Raw(device.Changes.Text());
  w.Key("thing");
  OptionalValue(w, device.ThingID, [&](int32_t id) { w.Int(id); });
  w.Key("type");
  w.Raw(device.Type.Text());
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const ThingTOSK& tosk) {
  w.BeginObject();
  w.Member("address", std::string_view(tosk.Address));
  w.Member("adapter_service", std::string_view(tosk.AdapterService));
  w.Member("adapter_resource", std::string_view(tosk.AdapterResource));
  w.Member("adapter_address", std::string_view(tosk.AdapterAddress));
  w.EndObject();
}

void WriteJson(tosk::JsonWriter& w, const Thing& thing) {
  w.BeginObject();
  w.Member("id", thing.ID);
  w.Key("tosk");
  WriteJson(w, thing.TOSK);
  w.Member("addr", std::string_view(thing.Address));
  w.Member("name", std::string_view(thing.Name));
  if (!thing.Devices.empty()) {
    w.Key("devices");
    w.BeginArray();
    for (int32_t id : thing.Devices) w.Int(id);
    w.EndArray();
  }
  if (!IsEmptyObject(thing.Props)) {
    w.Key("props");
    w.Raw(thing.Props.Text());
  }
  w.Member("room", thing.RoomID);
  w.EndObject();
}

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
