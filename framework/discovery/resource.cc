/*
 * Serializes a Resource into one JSON object through a tosk::JsonWriter, writing every field as a
 * member in a fixed order and nesting the adapter fields under "adapter_info". The optional maps
 * go through OptionalMap, so an unset map still writes its key, with a null value.
 */
#include "framework/discovery/resource.h"

#include "tosk/json_writer.h"

namespace framework::discovery {
namespace {

// Writes the key in both branches, so the set of keys never depends on which maps are set; an
// engaged but empty map goes to StringMap, not Null.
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
  w.Member("resource_name", resource_name);
  w.Member("resource_type", resource_type);
  w.Member("resource_full_name", resource_full_name);
  w.Member("description", description);
  w.Member("author", author);
  w.Member("version", version);
  w.Member("package_name", package_name);
  w.Member("state", state);
  // No field of Resource feeds "app_info"; it is always an empty object.
  w.Key("app_info");
  w.BeginObject();
  w.EndObject();
  w.Key("adapter_info");
  w.BeginObject();
  w.Member("fw_version", adapter.fw_version);
  w.Member("technology", adapter.technology);
  OptionalMap(w, "hw_dependency", adapter.hw_dependency);
  w.Member("network_management_type", adapter.network_management_type);
  w.EndObject();
  w.Member("config_required", config_required);
  OptionalMap(w, "configs", configs);
  OptionalMap(w, "props", props);
  w.Member("doc_url", doc_url);
  w.Member("is_instance_configurable", is_instance_configurable);
  w.Member("instance_id", instance_id);
  w.EndObject();
  // Only strings, booleans and nulls are written: the writer cannot fail here.
  return w.Text();
}

}  // namespace framework::discovery
