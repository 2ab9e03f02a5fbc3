/*
 * Builds the discovery route: Route pairs the request type and topic with the function from
 * Handle, which answers each request with a report from "system" whose body is the resource JSON,
 * encoded once and shared by every call.
 */
#include "framework/discovery/route.h"

#include "tosk/message.h"

namespace framework::discovery {

router::ProcessFn Handle(const Resource& resource) {
  // The resource never changes after start-up: encode it once.
  auto json = std::make_shared<const std::string>(resource.ToJson());
  return [json](const tosk::Message& request) -> router::ProcessResult {
    return tosk::NewObjectMessage(kDiscoveryReportType, "system", tosk::RawJson{*json},
                                  std::nullopt, std::nullopt, request.payload.get());
  };
}

router::Route Route(const Resource& resource) {
  return router::Route{
      .type = kDiscoveryRequestType, .topic = kDiscoveryTopic, .process = Handle(resource)};
}

}  // namespace framework::discovery
