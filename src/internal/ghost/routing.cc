/*
 * Connects device messages to ghost detection. RouteDeviceEvent wraps the closure from
 * HandleDeviceEvent, which builds a DetectionInput from each message's address and queues it on
 * the shared scheduler without replying. TopicPattern is the matching subscription.
 */
#include "src/internal/ghost/routing.h"

#include <optional>
#include <string>
#include <utility>

#include "tosk/address.h"
#include "tosk/log.h"

namespace vardel::ghost {

namespace router = framework::router;

router::ProcessFn HandleDeviceEvent(std::shared_ptr<DetectionScheduler> scheduler) {
  return [scheduler = std::move(scheduler)](const tosk::Message& message) -> router::ProcessResult {
    // Without a parsed address there is nothing to build an input from, so the message is skipped.
    if (message.addr == nullptr) return std::nullopt;
    // A refusal, such as a full queue, is only logged, and the event is dropped.
    if (auto st = scheduler->ScheduleDetection(NewDetectionInput(*message.addr)); !st) {
      tosk::log::Warn("ghost device detector: failed to enqueue incoming device event",
                      {tosk::log::Err(st.error())});
    }
    return std::nullopt;
  };
}

router::Route RouteDeviceEvent(std::shared_ptr<DetectionScheduler> scheduler) {
  return router::Route{.resource_type = std::string(tosk::kResourceTypeDevice),
                       .not_type = std::string(router::kErrorReportType),
                       .not_service = std::string(kDevSysService),
                       .process = HandleDeviceEvent(std::move(scheduler)),
                       .handler = {.silent_errors = true}};
}

router::TopicPattern TopicPattern() {
  router::TopicPattern pattern;
  pattern.payload_type = std::string(tosk::kPayloadTypeJson);
  pattern.msg_type = std::string(tosk::kMsgTypeEvt);
  pattern.resource_type = std::string(tosk::kResourceTypeDevice);
  return pattern;
}

}  // namespace vardel::ghost
