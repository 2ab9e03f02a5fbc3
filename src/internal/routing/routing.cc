/*
 * Assembles the router's route list. A table of duration settings pairs each name with a pointer
 * to its field in config::Settings and a pointer to its setter on config::Service. NewConfigRoutes
 * puts the two log-level routes first and then turns every row into a get route and a set route.
 * New places those ahead of the notification, status store, history and device-event routes, so
 * table order and call order decide which route the router tries first.
 */
#include "src/internal/routing/routing.h"

#include <chrono>
#include <string>

#include "framework/config/routing.h"
#include "framework/prime/observer/routing.h"
#include "src/internal/ghost/routing.h"
#include "src/internal/health/routing.h"
#include "src/internal/vardel/routing.h"

namespace vardel::routing {
namespace {

using std::chrono::nanoseconds;

// One row: the command name suffix, the field the get route reads from Current(), and the setter
// the set route calls.
struct DurationSetting {
  const char* name;
  nanoseconds config::Settings::*field;
  tosk::Status (config::Service::*set)(nanoseconds);
};

// Row order is route order; a setting left out of this table gets no command.
constexpr DurationSetting kDurationSettings[] = {
    {"prime_integrity_check_interval", &config::Settings::prime_integrity_check_interval,
     &config::Service::SetPrimeIntegrityCheckInterval},
    {"adapter_integrity_check_interval", &config::Settings::adapter_integrity_check_interval,
     &config::Service::SetAdapterIntegrityCheckInterval},
    {"adapter_polling_interval", &config::Settings::adapter_polling_interval,
     &config::Service::SetAdapterPollingInterval},
    {"ghost_detection_ostrel_delay", &config::Settings::ghost_detection_ostrel_delay,
     &config::Service::SetGhostDetectionOstrelDelay},
    {"ghost_detection_initial_backoff", &config::Settings::ghost_detection_initial_backoff,
     &config::Service::SetGhostDetectionInitialBackoff},
    {"ghost_detection_repeated_backoff", &config::Settings::ghost_detection_repeated_backoff,
     &config::Service::SetGhostDetectionRepeatedBackoff},
    {"ghost_detection_final_backoff", &config::Settings::ghost_detection_final_backoff,
     &config::Service::SetGhostDetectionFinalBackoff},
};

}  // namespace

std::vector<framework::router::Route> NewConfigRoutes(config::Service& config_service) {
  namespace fc = framework::config;
  // A raw pointer is captured, so config_service must outlive every returned route.
  config::Service* s = &config_service;
  const std::string service(kServiceName);
  std::vector<framework::router::Route> routes;
  routes.push_back(fc::RouteCmdLogSetLevel(
      service, [s](const std::string& level) { return s->SetLogLevel(level); }));
  routes.push_back(fc::RouteCmdLogGetLevel(service, [s] { return s->Current().log_level; }));
  for (const auto& d : kDurationSettings) {
    routes.push_back(fc::RouteCmdConfigGetDuration(service, d.name,
                                                   [s, f = d.field] { return s->Current().*f; }));
    routes.push_back(fc::RouteCmdConfigSetDuration(
        service, d.name, [s, set = d.set](nanoseconds v) { return (s->*set)(v); }));
  }
  return routes;
}

std::vector<framework::router::Route> New(
    config::Service& config_service,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer,
    std::shared_ptr<Store> store, std::shared_ptr<ghost::DetectionScheduler> scheduler,
    std::shared_ptr<health::Book> book) {
  std::vector<framework::router::Route> routes = NewConfigRoutes(config_service);
  routes.push_back(framework::prime::observer::RouteEvtPD7Notify(std::move(prime_observer)));
  // RouteStore gets copies of store and book; they are moved into the history query only
  // afterwards, because a moved-from shared_ptr is null.
  for (auto& r : RouteStore(store, tosk::RealClock(), book)) routes.push_back(std::move(r));
  routes.push_back(health::RouteHistoryQuery(std::move(book), std::move(store)));
  routes.push_back(ghost::RouteDeviceEvent(std::move(scheduler)));
  return routes;
}

}  // namespace vardel::routing
