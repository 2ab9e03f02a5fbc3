// The service's routes.
//
// NewConfigRoutes gives the routes of the service's settings commands, all
// for the service name vardel::kServiceName ("vardel"), in the order the router must offer them:
//   1 "cmd.log.set_level"  (SetLogLevel)
//   2 "cmd.log.get_level"  (the log level of Current)
//   then a get and a set route for each duration setting, in this order:
//   "prime_integrity_check_interval", "adapter_integrity_check_interval",
//   "adapter_polling_interval", "ghost_detection_ostrel_delay",
//   "ghost_detection_initial_backoff", "ghost_detection_repeated_backoff",
//   "ghost_detection_final_backoff" ("cmd.config.get_<name>" before
//   "cmd.config.set_<name>", both reported as "evt.config.<name>_report").
// A set command stores the value and saves "config.json" at once (see
// src/internal/config/service.h); most settings take effect at the next start.
//
// The routes keep a reference to `config_service`, which must outlive them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "framework/prime/observer/observer.h"
#include "framework/router/route.h"
#include "src/internal/config/service.h"
#include "src/internal/ghost/scheduler.h"
#include "src/internal/health/book.h"
#include "src/internal/vardel/store.h"

namespace vardel::routing {

std::vector<framework::router::Route> NewConfigRoutes(config::Service& config_service);

// The service's whole route list, in the order the router offers messages
// to it: the settings and log-level commands (NewConfigRoutes), the
// home-database notification route, the status store's routes (query, node
// report, all-nodes report; their statuses go to the health book), the
// history query, and last the device-event route of the ghost detection. The routes share ownership
// of the other components (none may be null) and keep a reference to `config_service`, which must
// outlive them.
std::vector<framework::router::Route> New(
    config::Service& config_service,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer,
    std::shared_ptr<Store> store, std::shared_ptr<ghost::DetectionScheduler> scheduler,
    std::shared_ptr<health::Book> book);

}  // namespace vardel::routing
