// The whole life of the process: configuration, logging, assembly, run.
#pragma once

#include <memory>

#include "framework/root/app.h"
#include "src/cmd/factory.h"
#include "src/internal/config/config.h"

namespace vardel::cmd {

// Loads the configuration, sets up the logger, builds and runs the
// application. Start-up failures are logged at fatal level and end the
// process with status 1. Returns when the application has stopped cleanly,
// also when SIGINT or SIGTERM came during the start (which ends the start
// at once and stops what it had started).
void Execute();

// Assembles the application from the factory's components.
tosk::Result<std::shared_ptr<framework::root::App>> Build(Factory& factory,
                                                          const config::Config& cfg);

// The topics the service subscribes to, in order.
std::vector<std::string> Subscriptions();

}  // namespace vardel::cmd
