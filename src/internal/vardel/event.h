// The store's in-process event: an adapter report was recorded.
//
// After each recorded report the store publishes an event with domain
// "vardel", an empty class and an AdapterEvent as payload, naming the
// adapter's resource name and the report type ("aggregated" for a report of
// all nodes, "async" for a report of a single node). Payloads compare by
// value, so a wait can ask for exactly the event it expects.
//
// Thread safety: events and payloads are immutable.
#pragma once

#include <memory>
#include <string>

#include "framework/event/event.h"
#include "framework/event/filter.h"

namespace vardel {

inline constexpr const char* kEventDomain = "vardel";
inline constexpr const char* kReportTypeAggregated = "aggregated";
inline constexpr const char* kReportTypeAsync = "async";

struct AdapterEvent {
  std::string adapter_name;  // the adapter's resource name
  std::string report_type;   // "aggregated" or "async"

  bool operator==(const AdapterEvent&) const = default;
};

// The event announcing a report of `report_type` from adapter `adapter_name`.
framework::event::EventPtr NewAdapterEvent(std::string adapter_name, std::string report_type);

// Accepts exactly the events NewAdapterEvent makes for these arguments: domain
// "vardel" and an equal AdapterEvent payload.
framework::event::FilterPtr WaitForAdapterEvent(std::string adapter_name, std::string report_type);

}  // namespace vardel
