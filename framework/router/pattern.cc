#include "framework/router/pattern.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <utility>
#include <vector>

#include "tosk/address.h"

namespace framework::router {
namespace {

std::string part(std::string_view label, const std::string& value) {
  if (value.empty()) return "+";
  if (value == "+" || value == "#") return value;
  return fmt::format("{}:{}", label, value);
}

}  // namespace

std::string TopicPattern::String() const {
  std::vector<std::string> parts{part("pt", PayloadType), part("mt", MsgType),
                                 part("rt", ResourceType)};
  if (ResourceType != tosk::kResourceTypeDiscovery) {
    parts.push_back(part("rn", ResourceName));
    parts.push_back(part("ad", ResourceAddress));
    if (ResourceType != tosk::kResourceTypeAdapter && ResourceType != tosk::kResourceTypeApp &&
        ResourceType != tosk::kResourceTypeCloud) {
      parts.push_back(part("sv", ServiceName));
      parts.push_back(part("ad", ServiceAddress));
    }
  }
  return fmt::format("{}", fmt::join(parts, "/"));
}

TopicPattern TopicPatternApplication(std::string name) {
  return TopicPattern{.PayloadType = std::string(tosk::kPayloadTypeJson),
                      .ResourceType = std::string(tosk::kResourceTypeApp),
                      .ResourceName = std::move(name),
                      .ResourceAddress = std::string("1")};
}

}  // namespace framework::router
