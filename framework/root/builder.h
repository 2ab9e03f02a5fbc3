// Builder of the application root. Fill it, then Build(): it checks the
// parts, creates the task manager, adds the discovery subscription and route
// (always) and the factory-reset subscription and route (only with at least
// one resetter), and creates the router "main_router" over the routes (the
// builder's first, then discovery, then factory reset) with the builder's
// router Config.
//
// Not thread-safe; used on the start-up thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/bootstrap/notify.h"
#include "framework/discovery/resource.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/root/app.h"
#include "framework/router/route.h"
#include "framework/router/router.h"
#include "framework/task/task.h"
#include "tosk/bus.h"
#include "tosk/error.h"

namespace framework::root {

inline constexpr const char* kFactoryResetTopic = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
inline constexpr const char* kFactoryResetType = "evt.gateway.factory_reset";
inline constexpr const char* kRouterChannel = "main_router";

class Builder {
 public:
  // The bus (not owned; must outlive the application): both the
  // application's broker connection and the router's channel and publisher.
  Builder& WithMQTT(tosk::Bus& bus);
  Builder& WithServiceDiscovery(discovery::Resource resource);
  Builder& WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle);
  Builder& WithTopicSubscription(std::vector<std::string> topics);
  Builder& WithRouting(std::vector<router::Route> routes);
  // The router's settings (router.h); the default Config when never called.
  Builder& WithRouterConfig(router::Config config);
  Builder& WithTask(std::vector<task::Task> tasks);
  Builder& WithServices(std::vector<std::shared_ptr<Service>> services);
  Builder& WithResetter(std::vector<std::shared_ptr<Resetter>> resetters);
  // Tells the service manager of the start (status, READY=1) and the stop
  // (STOPPING=1), and withholds its watchdog pings while the router or the
  // transport's dispatch worker is stuck. Null (the default): nobody told.
  Builder& WithNotifier(std::shared_ptr<bootstrap::Notifier> notifier);

  // The application, or one of the check errors:
  // "builder: it is required to provide MQTT broker instance",
  // "builder: it is required to provide service discovery resource instance",
  // "builder: it is required for an edge app to provide a lifecycle service instance",
  // "builder: it is not allowed for a core app to provide a lifecycle service instance".
  tosk::Result<std::shared_ptr<App>> Build();

 private:
  friend Builder NewCoreAppBuilder();
  bool edge_ = false;
  tosk::Bus* bus_ = nullptr;
  std::optional<discovery::Resource> resource_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::vector<std::string> topics_;
  std::vector<router::Route> routes_;
  router::Config router_config_;
  std::vector<task::Task> tasks_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
  std::shared_ptr<bootstrap::Notifier> notifier_;
};

// An empty builder for a core application (no lifecycle).
Builder NewCoreAppBuilder();

}  // namespace framework::root
