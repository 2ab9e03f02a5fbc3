#include "framework/discovery/resource.h"

#include "tosk/json_writer.h"

namespace framework::discovery {
namespace {

void OptionalMap(tosk::JsonWriter& w, std::string_view key,
                 const std::optional<std::map<std::string, std::string>>& m) {
  w.Key(key);
  if (m) {
    w.StringMap(*m);
  } else {
    w.Null();
  }
}

}  // namespace

std::string Resource::ToJson() const {
  tosk::JsonWriter w;
  w.BeginObject();
  w.Member("resource_name", ResourceName);
  w.Member("resource_type", ResourceType);
  w.Member("resource_full_name", ResourceFullName);
  w.Member("description", Description);
  w.Member("author", Author);
  w.Member("version", Version);
  w.Member("package_name", PackageName);
  w.Member("state", State);
  w.Key("app_info");
  w.BeginObject();
  w.EndObject();
  w.Key("adapter_info");
  w.BeginObject();
  w.Member("fw_version", Adapter.FwVersion);
  w.Member("technology", Adapter.Technology);
  OptionalMap(w, "hw_dependency", Adapter.HwDependency);
  w.Member("network_management_type", Adapter.NetworkManagementType);
  w.EndObject();
  w.Member("config_required", ConfigRequired);
  OptionalMap(w, "configs", Configs);
  OptionalMap(w, "props", Props);
  w.Member("doc_url", DocURL);
  w.Member("is_instance_configurable", IsInstanceConfigurable);
  w.Member("instance_id", InstanceID);
  w.EndObject();
  // Only strings, booleans and nulls are written: the writer cannot fail here.
  return w.text();
}

}  // namespace framework::discovery
