// The discovery route: answers "cmd.discovery.request" on the discovery
// topic with "evt.discovery.report" carrying the resource. The router sends
// the answer on the request's "resp_to", else on pt:j1/mt:evt/rt:discovery.
#pragma once

#include "framework/discovery/resource.h"
#include "framework/router/routing.h"

namespace framework::discovery {

inline constexpr const char* kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr const char* kDiscoveryRequestType = "cmd.discovery.request";
inline constexpr const char* kDiscoveryReportType = "evt.discovery.report";

// The route: voters ForTopic(discovery topic), ForType("cmd.discovery.request").
router::Routing Route(const Resource& resource);

// The handler alone. It never fails.
router::MessageHandlerPtr Handle(const Resource& resource);

}  // namespace framework::discovery
