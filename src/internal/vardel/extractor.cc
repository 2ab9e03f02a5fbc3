/*
 * Turns the device list into things and adapters in two passes. The first pass groups qualifying
 * devices into drafts keyed by thing id and keeps the order in which ids first appear. The second
 * pass turns each draft into an immutable Thing and adds one Adapter for each adapter name not
 * seen before. Things and adapters are built without state.
 */
#include "src/internal/vardel/extractor.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tosk/address.h"

namespace vardel {

namespace {

// The resource name of the first service address that parses and has one;
// empty when there is none.
std::string AdapterNameOf(const framework::prime::Device& device) {
  // Services are visited in the container's order, so when several addresses are usable the first
  // one met wins.
  for (const auto& [name, service] : device.services) {
    if (!service) continue;
    auto address = tosk::NewAddressFromString(service->addr);
    // An address that fails to parse or lacks a resource name is passed over; the search goes on
    // with the next service.
    if (address && !address->resource_name.empty()) return address->resource_name;
  }
  return {};
}

// A thing while its devices are gathered.
struct Draft {
  std::string thing_id;
  std::string thing_address;
  std::vector<std::string> device_ids;
  std::string adapter_name;
  std::string adapter_service;
};

}  // namespace

class ExtractorImpl final : public Extractor {
 public:
  std::pair<Adapters, Things> Extract(const framework::prime::Devices& devices) const override {
    std::vector<Draft> drafts;
    // Maps the decimal thing id to its draft, so each later device of the same thing joins that
    // draft with one lookup.
    std::unordered_map<std::string, size_t> by_id;  // index into drafts
    for (const auto& device : devices) {
      if (!device) continue;
      const int32_t thing_id = device->GetThingID();
      // Only 0 is rejected: a negative id such as -3 still gives the thing "-3".
      if (thing_id == 0) continue;
      if (device->tosk.adapter.empty() || device->tosk.address.empty()) continue;
      std::string adapter_name = AdapterNameOf(*device);
      if (adapter_name.empty()) continue;

      std::string id = std::to_string(thing_id);
      std::string device_id = std::to_string(device->id);
      // A later device of a known thing adds only its device id. Its own address, adapter name and
      // service name are ignored, even when they differ from the first device's.
      if (auto earlier = by_id.find(id); earlier != by_id.end()) {
        drafts[earlier->second].device_ids.push_back(std::move(device_id));
        continue;
      }
      by_id.emplace(id, drafts.size());
      drafts.push_back(Draft{.thing_id = std::move(id),
                             .thing_address = device->tosk.address,
                             .device_ids = {std::move(device_id)},
                             .adapter_name = std::move(adapter_name),
                             .adapter_service = device->tosk.adapter});
    }

    Adapters adapters;
    Things::List things;
    things.reserve(drafts.size());
    for (Draft& d : drafts) {
      // This check has to run before adapter_name is moved into the Thing below. The adapter's
      // service name is taken from the first thing that names the adapter.
      if (!adapters.GetByName(d.adapter_name)) {
        adapters.push_back(std::make_shared<const Adapter>(d.adapter_name, d.adapter_service));
      }
      things.push_back(std::make_shared<const Thing>(
          std::move(d.thing_id), std::move(d.thing_address), std::move(d.device_ids),
          std::move(d.adapter_name), std::move(d.adapter_service)));
    }
    return {std::move(adapters), Things(std::move(things))};
  }
};

std::shared_ptr<const Extractor> NewExtractor() { return std::make_shared<const ExtractorImpl>(); }

}  // namespace vardel
