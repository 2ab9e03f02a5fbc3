// The factory-reset route of the application root: any
// "evt.gateway.factory_reset" on the gateway's topic starts the
// application's Reset on a thread of its own (at most once) and returns at
// once, with no reply; errors are never reported on the bus (silent errors).
#pragma once

#include <memory>

#include "framework/router/route.h"

namespace framework::root {

class AppImpl;

// Holds the application weakly: the route never keeps it alive.
router::Route RouteFactoryReset(const std::shared_ptr<AppImpl>& app);
router::ProcessFn HandleFactoryReset(const std::shared_ptr<AppImpl>& app);

}  // namespace framework::root
