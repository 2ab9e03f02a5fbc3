#include "framework/prime/observer/routing.h"

#include <optional>
#include <string>
#include <utility>

#include "framework/prime/client.h"
#include "framework/router/voter.h"

namespace framework::prime::observer {

router::Routing RouteEvtPD7Notify(std::shared_ptr<Observer> observer) {
  return router::NewRouting(router::NewMessageHandler(HandleEvtPD7Notify(std::move(observer)),
                                                      router::WithSilentErrors()),
                            router::ForTopic(std::string(kNotifyTopic)),
                            router::ForService(std::string(kOstrelService)),
                            router::ForType(std::string(kNotifyType)));
}

router::MessageProcessorPtr HandleEvtPD7Notify(std::shared_ptr<Observer> observer) {
  return router::MessageProcessorFn(
      [observer = std::move(observer)](const tosk::Message& message) -> router::ProcessResult {
        auto notify = NotifyFromMessage(message);
        if (!notify) {
          return tosk::Fail(tosk::Error::Wrapf(notify.error(),
                                               "observer: failed to read a prime notification: "));
        }
        if (auto s = observer->Update(*notify); !s) {
          return tosk::Fail(
              tosk::Error::Wrapf(s.error(), "observer: failed to process a prime notification: "));
        }
        return std::optional<tosk::ToskMessage>();
      });
}

}  // namespace framework::prime::observer
