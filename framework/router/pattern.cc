/*
 * Renders a TopicPattern as a slash-joined topic filter whose parts depend on the resource type.
 * Empty fields become the wildcard "+".
 */
#include "framework/router/pattern.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <utility>
#include <vector>

#include "tosk/address.h"

namespace framework::router {
namespace {

// For example, ("rn", "vardel") gives "rn:vardel", and "#" passes through unlabelled.
std::string Part(std::string_view label, const std::string& value) {
  if (value.empty()) return "+";
  if (value == "+" || value == "#") return value;
  return fmt::format("{}:{}", label, value);
}

}  // namespace

std::string TopicPattern::String() const {
  std::vector<std::string> parts{Part("pt", payload_type), Part("mt", msg_type),
                                 Part("rt", resource_type)};
  // The discovery type stops after rt. The adapter, app and cloud types stop after the resource
  // ad. Any other type adds the sv and service ad parts, as "+" when they are empty.
  if (resource_type != tosk::kResourceTypeDiscovery) {
    parts.push_back(Part("rn", resource_name));
    parts.push_back(Part("ad", resource_address));
    if (resource_type != tosk::kResourceTypeAdapter && resource_type != tosk::kResourceTypeApp &&
        resource_type != tosk::kResourceTypeCloud) {
      parts.push_back(Part("sv", service_name));
      parts.push_back(Part("ad", service_address));
    }
  }
  return fmt::format("{}", fmt::join(parts, "/"));
}

TopicPattern TopicPatternApplication(std::string name) {
  // msg_type is left empty, so it renders as "+".
  return TopicPattern{.payload_type = std::string(tosk::kPayloadTypeJson),
                      .resource_type = std::string(tosk::kResourceTypeApp),
                      .resource_name = std::move(name),
                      .resource_address = std::string("1")};
}

}  // namespace framework::router
