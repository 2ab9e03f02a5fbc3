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
std::string adapterNameOf(const framework::prime::Device& device) {
  for (const auto& [name, service] : device.Services) {
    if (!service) continue;
    auto address = tosk::NewAddressFromString(service->Addr);
    if (address && !address->ResourceName.empty()) return address->ResourceName;
  }
  return {};
}

// A thing while its devices are gathered.
struct draft {
  std::string thingID;
  std::string thingAddress;
  std::vector<std::string> deviceIDs;
  std::string adapterName;
  std::string adapterService;
};

}  // namespace

class extractor final : public Extractor {
 public:
  std::pair<Adapters, Things> Extract(const framework::prime::Devices& devices) const override {
    std::vector<draft> drafts;
    std::unordered_map<std::string, size_t> byID;  // index into drafts
    for (const auto& device : devices) {
      if (!device) continue;
      const int32_t thingID = device->GetThingID();
      if (thingID == 0) continue;
      if (device->TOSK.Adapter.empty() || device->TOSK.Address.empty()) continue;
      std::string adapterName = adapterNameOf(*device);
      if (adapterName.empty()) continue;

      std::string id = std::to_string(thingID);
      std::string deviceID = std::to_string(device->ID);
      if (auto earlier = byID.find(id); earlier != byID.end()) {
        drafts[earlier->second].deviceIDs.push_back(std::move(deviceID));
        continue;
      }
      byID.emplace(id, drafts.size());
      drafts.push_back(draft{.thingID = std::move(id),
                             .thingAddress = device->TOSK.Address,
                             .deviceIDs = {std::move(deviceID)},
                             .adapterName = std::move(adapterName),
                             .adapterService = device->TOSK.Adapter});
    }

    Adapters adapters;
    Things::List things;
    things.reserve(drafts.size());
    for (draft& d : drafts) {
      if (!adapters.GetByName(d.adapterName)) {
        adapters.push_back(std::make_shared<const Adapter>(d.adapterName, d.adapterService));
      }
      things.push_back(std::make_shared<const Thing>(
          std::move(d.thingID), std::move(d.thingAddress), std::move(d.deviceIDs),
          std::move(d.adapterName), std::move(d.adapterService)));
    }
    return {std::move(adapters), Things(std::move(things))};
  }
};

std::shared_ptr<const Extractor> NewExtractor() { return std::make_shared<const extractor>(); }

}  // namespace vardel
