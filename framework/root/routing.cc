/*
 * Builds the factory-reset route. Its processor asks the app, if it still exists, to reset in the
 * background. It always returns success with no reply, so the handler publishes nothing.
 */
#include "framework/root/routing.h"

#include "framework/root/app_impl.h"
#include "framework/root/builder.h"

namespace framework::root {

router::ProcessFn HandleFactoryReset(const std::shared_ptr<AppImpl>& app) {
  std::weak_ptr<AppImpl> weak = app;
  return [weak](const tosk::Message&) -> router::ProcessResult {
    if (auto a = weak.lock()) a->ResetInBackground();
    // An empty optional is a success without a reply; a dead app is ignored the same way.
    return std::optional<tosk::ToskMessage>();
  };
}

router::Route RouteFactoryReset(const std::shared_ptr<AppImpl>& app) {
  return router::Route{.type = kFactoryResetType,
                       .topic = kFactoryResetTopic,
                       .process = HandleFactoryReset(app),
                       .handler = {.silent_errors = true}};
}

}  // namespace framework::root
