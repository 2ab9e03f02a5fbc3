/*
 * Implements the fluent builder. Each With* call stores or appends its argument and returns the
 * builder for chaining. Vector-taking calls accumulate across repeated calls, while single-value
 * calls replace any earlier value. Build checks the required parts, then constructs AppImpl with a
 * task manager made from the collected tasks. It then assembles the subscription topics and routes
 * and creates the router on the same bus. Finally it hands the topics, the router and the notifier
 * to the app.
 */
#include "framework/root/builder.h"

#include "framework/discovery/route.h"
#include "framework/root/app_impl.h"
#include "framework/root/routing.h"

namespace framework::root {
namespace {

// Moves each element of `from` onto the end of `to`, keeping call order. For example, two
// WithRouting calls of 2 and then 3 routes leave 5 routes, the first call's routes ahead of the
// second's.
template <typename T>
void Append(std::vector<T>& to, std::vector<T> from) {
  for (auto& v : from) to.push_back(std::move(v));
}

}  // namespace

// edge_ keeps its default of false here, so Build rejects any lifecycle given to this builder.
Builder NewCoreAppBuilder() { return Builder(); }

Builder& Builder::WithMQTT(tosk::Bus& bus) {
  // Only the address is kept, and a later call replaces it.
  bus_ = &bus;
  return *this;
}

Builder& Builder::WithServiceDiscovery(discovery::Resource resource) {
  resource_ = std::move(resource);
  return *this;
}

Builder& Builder::WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  lifecycle_ = std::move(lifecycle);
  return *this;
}

Builder& Builder::WithTopicSubscription(std::vector<std::string> topics) {
  Append(topics_, std::move(topics));
  return *this;
}

Builder& Builder::WithRouting(std::vector<router::Route> routes) {
  Append(routes_, std::move(routes));
  return *this;
}

Builder& Builder::WithRouterConfig(router::Config config) {
  router_config_ = std::move(config);
  return *this;
}

Builder& Builder::WithTask(std::vector<task::Task> tasks) {
  Append(tasks_, std::move(tasks));
  return *this;
}

Builder& Builder::WithServices(std::vector<std::shared_ptr<Service>> services) {
  Append(services_, std::move(services));
  return *this;
}

Builder& Builder::WithResetter(std::vector<std::shared_ptr<Resetter>> resetters) {
  Append(resetters_, std::move(resetters));
  return *this;
}

Builder& Builder::WithNotifier(std::shared_ptr<bootstrap::Notifier> notifier) {
  notifier_ = std::move(notifier);
  return *this;
}

tosk::Result<std::shared_ptr<App>> Builder::Build() {
  // The checks run in this order, and only the first failing one's error is returned.
  if (bus_ == nullptr) {
    return tosk::Fail("builder: it is required to provide MQTT broker instance");
  }
  if (!resource_) {
    return tosk::Fail("builder: it is required to provide service discovery resource instance");
  }
  // Edge and lifecycle must agree: an edge app needs one and a core app must have none.
  if (edge_ && !lifecycle_) {
    return tosk::Fail(
        "builder: it is required for an edge app to provide a lifecycle service instance");
  }
  if (!edge_ && lifecycle_) {
    return tosk::Fail(
        "builder: it is not allowed for a core app to provide a lifecycle service instance");
  }

  // The app is created before routing because the factory-reset route needs a shared pointer to it
  // and HasResetters decides whether that route exists.
  auto app =
      std::make_shared<AppImpl>(*bus_, lifecycle_, task::NewManager(tasks_), services_, resetters_);

  // prepareRouting
  std::vector<std::string> topics = topics_;
  // These are copies, so the builder's own lists never gain the discovery or reset entries, and a
  // second Build does not duplicate them.
  std::vector<router::Route> routes = routes_;
  topics.emplace_back(discovery::kDiscoveryTopic);
  routes.push_back(discovery::Route(*resource_));
  if (app->HasResetters()) {
    topics.emplace_back(kFactoryResetTopic);
    routes.push_back(RouteFactoryReset(app));
  }
  // router_config_ is a default Config when WithRouterConfig was never called.
  auto r = router::NewRouter(*bus_, kRouterChannel, std::move(routes), router_config_);
  app->SetRouting(std::move(topics), std::move(r));
  app->SetNotifier(notifier_);
  return std::shared_ptr<App>(app);
}

}  // namespace framework::root
