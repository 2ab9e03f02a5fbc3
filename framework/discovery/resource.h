// The discovery description of a service: what it answers to the hub's
// "cmd.discovery.request". Every key is always written, in a fixed order;
// the optional maps are written as null when unset.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace framework::discovery {

struct AdapterInfo {
  std::string FwVersion;                                           // "fw_version"
  std::string Technology;                                          // "technology"
  std::optional<std::map<std::string, std::string>> HwDependency;  // "hw_dependency"
  std::string NetworkManagementType;                               // "network_management_type"
};

struct Resource {
  std::string ResourceName;      // "resource_name"
  std::string ResourceType;      // "resource_type"
  std::string ResourceFullName;  // "resource_full_name"
  std::string Description;       // "description"
  std::string Author;            // "author"
  std::string Version;           // "version"
  std::string PackageName;       // "package_name"
  std::string State;             // "state"
  AdapterInfo Adapter;           // "adapter_info"; "app_info" is always {}
  bool ConfigRequired = false;   // "config_required"
  std::optional<std::map<std::string, std::string>> Configs;  // "configs"
  std::optional<std::map<std::string, std::string>> Props;    // "props"
  std::string DocURL;                                         // "doc_url"
  bool IsInstanceConfigurable = false;                        // "is_instance_configurable"
  std::string InstanceID;                                     // "instance_id"

  // The compact JSON object, keys in the order above.
  std::string ToJson() const;
};

}  // namespace framework::discovery
