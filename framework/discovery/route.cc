#include "framework/discovery/route.h"

#include "framework/router/handler.h"
#include "framework/router/voter.h"
#include "tosk/message.h"

namespace framework::discovery {

router::MessageHandlerPtr Handle(const Resource& resource) {
  // The resource never changes after start-up: encode it once.
  auto json = std::make_shared<const std::string>(resource.ToJson());
  return router::NewMessageHandler(
      router::MessageProcessorFn([json](const tosk::Message& request) -> router::ProcessResult {
        return tosk::NewObjectMessage(kDiscoveryReportType, "system", tosk::RawJson{*json},
                                      std::nullopt, std::nullopt, request.payload.get());
      }));
}

router::Routing Route(const Resource& resource) {
  return router::NewRouting(Handle(resource), router::ForTopic(kDiscoveryTopic),
                            router::ForType(kDiscoveryRequestType));
}

}  // namespace framework::discovery
