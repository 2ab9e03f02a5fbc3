/*
 * Implements the component-name check and the Devices finders and filters. Each finder skips null
 * elements and returns the first match in list order, or nullptr.
 */
#include "framework/prime/type.h"

#include <algorithm>
#include <unordered_map>

namespace framework::prime {

bool IsComponent(std::string_view name) {
  return std::find(kComponents.begin(), kComponents.end(), name) != kComponents.end();
}

std::shared_ptr<const Device> Devices::FindByTopic(std::string_view topic) const {
  for (const auto& d : *this) {
    if (d && d->MatchesTopic(topic)) return d;
  }
  return nullptr;
}

std::shared_ptr<const Device> Devices::FindByServiceAddress(std::string_view address) const {
  for (const auto& d : *this) {
    if (d && d->HasServiceAddress(address)) return d;
  }
  return nullptr;
}

// Counting the ids first makes the output follow list order, not the order of ids, and repeat a
// device once per occurrence of its id. For example, ids {4,2,4} give devices 2,4,4.
Devices Devices::FilterByIDs(std::span<const int32_t> ids) const {
  std::unordered_map<int32_t, size_t> counts;
  for (int32_t id : ids) ++counts[id];
  Devices out;
  for (const auto& d : *this) {
    if (!d) continue;
    auto it = counts.find(d->id);
    if (it == counts.end()) continue;
    out.insert(out.end(), it->second, d);
  }
  return out;
}

Devices Devices::FilterByThingID(int32_t thing_id) const {
  Devices out;
  // Thing id 0 stands for unset, so it selects nothing rather than every device without a thing.
  if (thing_id == 0) return out;
  for (const auto& d : *this) {
    if (d && d->GetThingID() == thing_id) out.push_back(d);
  }
  return out;
}

}  // namespace framework::prime
