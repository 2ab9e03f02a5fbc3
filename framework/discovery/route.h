// The discovery route: answers "cmd.discovery.request" on the discovery
// topic with "evt.discovery.report" carrying the resource. The answer goes
// to the request's "resp_to", else to pt:j1/mt:evt/rt:discovery (reply.h).
#pragma once

#include "framework/discovery/resource.h"
#include "framework/router/route.h"

namespace framework::discovery {

inline constexpr const char* kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr const char* kDiscoveryRequestType = "cmd.discovery.request";
inline constexpr const char* kDiscoveryReportType = "evt.discovery.report";

// The route: topic kDiscoveryTopic, type "cmd.discovery.request".
router::Route Route(const Resource& resource);

// The processing function alone. It never fails.
router::ProcessFn Handle(const Resource& resource);

}  // namespace framework::discovery
