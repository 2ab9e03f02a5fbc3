/*
 * Builds the router entry for notification events. RouteEvtPD7Notify fills the route's match
 * fields from the module's constants, marks its errors silent and takes its process function from
 * HandleEvtPD7Notify. That function's closure holds a share of the observer, so the observer lives
 * as long as any copy of the route's handler.
 */
#include "framework/prime/observer/routing.h"

#include <optional>
#include <string>
#include <utility>

#include "framework/prime/client.h"

namespace framework::prime::observer {

router::Route RouteEvtPD7Notify(std::shared_ptr<Observer> observer) {
  return router::Route{.type = std::string(kNotifyType),
                       .service = std::string(kOstrelService),
                       .topic = std::string(kNotifyTopic),
                       .process = HandleEvtPD7Notify(std::move(observer)),
                       .handler = {.silent_errors = true}};
}

router::ProcessFn HandleEvtPD7Notify(std::shared_ptr<Observer> observer) {
  return [observer = std::move(observer)](const tosk::Message& message) -> router::ProcessResult {
    auto notify = NotifyFromMessage(message);
    if (!notify) {
      return tosk::Fail(
          tosk::Error::Wrapf(notify.error(), "observer: failed to read a prime notification: "));
    }
    if (auto s = observer->Update(*notify); !s) {
      return tosk::Fail(
          tosk::Error::Wrapf(s.error(), "observer: failed to process a prime notification: "));
    }
    // An empty optional is success with no reply message.
    return std::optional<tosk::ToskMessage>();
  };
}

}  // namespace framework::prime::observer
