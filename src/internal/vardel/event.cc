/*
 * Builds the store's adapter-report event and the filter that matches it. Both put the same two
 * strings into an AdapterEvent, so a filter from WaitForAdapterEvent accepts an event from
 * NewAdapterEvent only when the adapter name and the report type both agree.
 */
#include "src/internal/vardel/event.h"

#include <utility>

namespace vardel {

framework::event::EventPtr NewAdapterEvent(std::string adapter_name, std::string report_type) {
  return framework::event::NewWithPayload(
      kEventDomain, "",
      AdapterEvent{.adapter_name = std::move(adapter_name), .report_type = std::move(report_type)});
}

framework::event::FilterPtr WaitForAdapterEvent(std::string adapter_name, std::string report_type) {
  return framework::event::And(
      {framework::event::WaitForDomain(kEventDomain),
       framework::event::WaitForPayload(AdapterEvent{.adapter_name = std::move(adapter_name),
                                                     .report_type = std::move(report_type)})});
}

}  // namespace vardel
