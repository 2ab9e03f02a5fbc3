// ThingIndex: one list of monitored things, fixed, with a lookup of a thing
// by its adapter's resource name and its node address.
//
// A report names its node by the adapter (the resource name of the topic it
// came on) and the node's address; the index finds the thing in constant
// time instead of a search of the list. It answers exactly as
// Things::GetByAddress on the same list: the first thing in list order with
// that adapter name and address, null elements passed over, names and
// addresses compared byte for byte.
//
// The index holds the list it was built from (the things are shared) and
// keys made of views into those things, so it never changes once built: a
// new list makes a new index. The store (store.h) builds one whenever its
// list changes and hands it out whole.
//
// Thread safety: immutable; may be shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/internal/vardel/model.h"

namespace vardel {

class ThingIndex {
 public:
  // An index of no things.
  ThingIndex() = default;
  // An index of `things` (kept, in order).
  explicit ThingIndex(::vardel::Things things);

  ThingIndex(const ThingIndex&) = delete;
  ThingIndex& operator=(const ThingIndex&) = delete;

  // The list, in its order.
  const ::vardel::Things& Things() const { return things_; }

  // The first thing with this adapter name and address, or null.
  std::shared_ptr<const Thing> GetByAddress(std::string_view adapter_name,
                                            std::string_view address) const;

 private:
  using Key = std::pair<std::string_view, std::string_view>;  // adapter name, address
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  ::vardel::Things things_;
  std::unordered_map<Key, size_t, KeyHash> by_address_;  // position in things_
};

}  // namespace vardel
