/*
 * Builds, once, a hash lookup from a thing's adapter name and address to its position in the kept
 * list, so GetByAddress returns what a search of the list in order would; keys are views into the
 * things, which things_ keeps alive.
 */
#include "src/internal/vardel/thing_index.h"

#include <functional>
#include <string_view>

namespace vardel {

size_t ThingIndex::KeyHash::operator()(const Key& k) const noexcept {
  const size_t a = std::hash<std::string_view>{}(k.first);
  const size_t b = std::hash<std::string_view>{}(k.second);
  // Mixes b with shifted copies of a, so the two parts' order counts; colliding keys are still
  // told apart by the map's full comparison.
  return a ^ (b + 0x9e3779b9 + (a << 6) + (a >> 2));
}

ThingIndex::ThingIndex(::vardel::Things things) : things_(std::move(things)) {
  by_address_.reserve(things_.size());
  for (size_t i = 0; i < things_.size(); ++i) {
    const auto& t = things_[i];
    if (!t) continue;
    // The first thing of a key keeps it, as a search in list order finds it.
    by_address_.emplace(Key{t->AdapterName(), t->ThingAddress()}, i);
  }
}

std::shared_ptr<const Thing> ThingIndex::GetByAddress(std::string_view adapter_name,
                                                      std::string_view address) const {
  auto it = by_address_.find(Key{adapter_name, address});
  // Positions stay valid because things_ never changes after construction.
  return it == by_address_.end() ? nullptr : things_[it->second];
}

}  // namespace vardel
