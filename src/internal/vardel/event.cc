#include "src/internal/vardel/event.h"

#include <utility>

namespace vardel {

framework::event::EventPtr NewAdapterEvent(std::string adapterName, std::string reportType) {
  return framework::event::NewWithPayload(
      kEventDomain, "",
      AdapterEvent{.adapter_name = std::move(adapterName), .report_type = std::move(reportType)});
}

framework::event::FilterPtr WaitForAdapterEvent(std::string adapterName, std::string reportType) {
  return framework::event::And(
      {framework::event::WaitForDomain(kEventDomain),
       framework::event::WaitForPayload(AdapterEvent{.adapter_name = std::move(adapterName),
                                                     .report_type = std::move(reportType)})});
}

}  // namespace vardel
