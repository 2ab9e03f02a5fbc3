// The discovery description of a service: what it answers to the hub's
// "cmd.discovery.request". Every key is always written, in a fixed order;
// the optional maps are written as null when unset.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace framework::discovery {

struct AdapterInfo {
  std::string fw_version;                                           // "fw_version"
  std::string technology;                                           // "technology"
  std::optional<std::map<std::string, std::string>> hw_dependency;  // "hw_dependency"
  std::string network_management_type;                              // "network_management_type"
};

struct Resource {
  std::string resource_name;       // "resource_name"
  std::string resource_type;       // "resource_type"
  std::string resource_full_name;  // "resource_full_name"
  std::string description;         // "description"
  std::string author;              // "author"
  std::string version;             // "version"
  std::string package_name;        // "package_name"
  std::string state;               // "state"
  AdapterInfo adapter;             // "adapter_info"; "app_info" is always {}
  bool config_required = false;    // "config_required"
  std::optional<std::map<std::string, std::string>> configs;  // "configs"
  std::optional<std::map<std::string, std::string>> props;    // "props"
  std::string doc_url;                                        // "doc_url"
  bool is_instance_configurable = false;                      // "is_instance_configurable"
  std::string instance_id;                                    // "instance_id"

  // The compact JSON object, keys in the order above.
  std::string ToJson() const;
};

}  // namespace framework::discovery
