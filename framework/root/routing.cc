#include "framework/root/routing.h"

#include "framework/root/app_impl.h"
#include "framework/root/builder.h"
#include "framework/router/handler.h"
#include "framework/router/voter.h"

namespace framework::root {

router::MessageHandlerPtr HandleFactoryReset(const std::shared_ptr<AppImpl>& app) {
  std::weak_ptr<AppImpl> weak = app;
  return router::NewMessageHandler(
      router::MessageProcessorFn([weak](const tosk::Message&) -> router::ProcessResult {
        if (auto a = weak.lock()) a->ResetInBackground();
        return std::optional<tosk::ToskMessage>();
      }),
      router::WithSilentErrors());
}

router::Routing RouteFactoryReset(const std::shared_ptr<AppImpl>& app) {
  return router::NewRouting(HandleFactoryReset(app), router::ForTopic(kFactoryResetTopic),
                            router::ForType(kFactoryResetType));
}

}  // namespace framework::root
