// Fuzzes the topic parser and the topic helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tosk/address.h"
#include "tosk/utils/topic.h"

namespace {

bool IsWildcard(const std::string& v) { return v == "+" || v == "#"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view topic(reinterpret_cast<const char*>(data), size);

  auto [prefix, rest] = tosk::DetachGlobalPrefixFromTopic(topic);
  if (!rest.empty() && rest.rfind("pt:") == std::string::npos) __builtin_trap();

  // Split the input in two to fuzz the matcher as route and topic.
  const size_t half = size / 2;
  (void)tosk::RouteIncludesTopic(topic.substr(0, half), topic.substr(half));
  if (!tosk::RouteIncludesTopic(topic, topic) &&
      topic.find_first_of("+#") == std::string_view::npos) {
    __builtin_trap();  // a plain topic always matches itself
  }
  (void)tosk::IsValidPublishTopic(topic);

  auto parsed = tosk::NewAddressFromString(topic);
  if (!parsed) return 0;
  tosk::Address a = *parsed;
  const std::string first = a.Serialize();
  if (a.payload_type.empty()) __builtin_trap();

  // Serialising what was parsed back from a serialised address is stable,
  // as long as nothing was written as a bare wildcard and every device
  // service address has its service name.
  const bool wildcard = IsWildcard(a.payload_type) || IsWildcard(a.msg_type) ||
                        IsWildcard(a.resource_type) || IsWildcard(a.resource_name) ||
                        IsWildcard(a.resource_address) || IsWildcard(a.service_name) ||
                        IsWildcard(a.service_address);
  if (wildcard || (a.resource_type == "dev" && a.service_name.empty())) return 0;
  auto again = tosk::NewAddressFromString(first);
  if (!again) {
    // Only an empty body after a prefix ("site7/") or nothing at all cannot
    // be parsed back.
    if (!first.empty() && first.back() != '/') __builtin_trap();
    return 0;
  }
  if (again->Serialize() != first) __builtin_trap();
  return 0;
}
