// Extraction of the monitored things and adapters from the home-database
// device list.
//
// A device yields a thing when it has a thing id other than 0, a non-empty
// adapter service and node address in its "tosk" part, and at least one
// service whose "addr" parses as a topic address with a resource name (the
// adapter's name, e.g. "zw" from "/rt:dev/rn:zw/ad:1/sv:x/ad:3_0"). Devices
// of one thing id give one thing: identity fields from the first of them, the
// device ids of all of them in list order. Things stand in the order in which
// their ids first appear; adapters, one per adapter name, in the order of
// their first thing, with that thing's adapter service as service name.
// Null devices and null service entries are passed over.
//
// The things and adapters carry no state; the store gives them theirs.
//
// Thread safety: the extractor holds no state; Extract may run concurrently.
#pragma once

#include <memory>
#include <utility>

#include "framework/prime/type.h"
#include "src/internal/vardel/model.h"

namespace vardel {

class Extractor {
 public:
  virtual ~Extractor() = default;

  // The adapters and things of `devices`, as described above. Never fails:
  // a device that does not qualify is skipped.
  virtual std::pair<Adapters, Things> Extract(const framework::prime::Devices& devices) const = 0;
};

// The extractor.
std::shared_ptr<const Extractor> NewExtractor();

}  // namespace vardel
