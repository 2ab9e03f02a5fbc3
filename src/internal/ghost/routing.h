// The device-event route: turns device events into ghost detection requests.
//
// RouteDeviceEvent takes every message on a device topic (resource type
// "dev") except those of the service "dev_sys" and error reports
// ("evt.error.report"). Its processing function builds a DetectionInput
// from the topic and hands it to the scheduler, nothing else: it never
// replies and never fails. When the scheduler refuses the input (its queue is full) the
// warning "ghost device detector: failed to enqueue incoming device event"
// is logged with the field "error" and the event is lost; the device's next
// event tries again.
//
// Thread safety: the route is called from several router workers at once;
// it holds only the scheduler, whose ScheduleDetection is safe for that.
#pragma once

#include <memory>

#include "framework/router/pattern.h"
#include "framework/router/route.h"
#include "src/internal/ghost/scheduler.h"

namespace vardel::ghost {

inline constexpr std::string_view kDevSysService = "dev_sys";

// The device-event route over `scheduler` (not null), with silent errors.
// The last route of the service's route list.
framework::router::Route RouteDeviceEvent(std::shared_ptr<DetectionScheduler> scheduler);

// The processing function of RouteDeviceEvent (see above).
framework::router::ProcessFn HandleDeviceEvent(std::shared_ptr<DetectionScheduler> scheduler);

// The subscription to device events: payload type "j1", message type "evt",
// resource type "dev", every resource and service.
framework::router::TopicPattern TopicPattern();

}  // namespace vardel::ghost
