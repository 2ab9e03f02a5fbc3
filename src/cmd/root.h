// The whole life of the process: configuration, logging, assembly, run.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/bootstrap/command_line.h"
#include "framework/bootstrap/notify.h"
#include "framework/root/app.h"
#include "src/cmd/factory.h"
#include "src/internal/config/config.h"

namespace vardel::cmd {

// The exit status of a start-up failure or of an application that stopped
// with an error.
inline constexpr int kExitFatal = 1;

// The whole run for the parsed command line: a command line that asks for
// help or is malformed is answered (framework::bootstrap::PrintOutcome) and
// its status returned (ExitStatus: kExitHelp, kExitUsage). Otherwise loads
// the configuration from the command line's configuration directory, sets
// up the logger, builds and runs the application. A start-up failure is
// logged at fatal level (the message from FatalMessage), and so is an
// application that stopped with an error; then the components are stopped
// and released and kExitFatal is returned. Returns 0 when the application
// has stopped cleanly, also when SIGINT or SIGTERM came during the start
// (which ends the start at once and stops what it had started). Never ends
// the process itself: main returns what this returns.
int Execute(const framework::bootstrap::CommandLine& command_line);

// Assembles the application from the factory's components. With a
// notifier, the application tells it of its start and stop, and its status
// source gives StatusText of the transport and the store.
tosk::Result<std::shared_ptr<framework::root::App>> Build(
    Factory& factory, const config::Config& cfg,
    std::shared_ptr<framework::bootstrap::Notifier> notifier = nullptr);

// The message of the fatal line for the start-up failure `err`: the text of
// the getter's kind it carries (kErrPrimeObserverInit, kErrStateLoad),
// otherwise `otherwise`.
std::string_view FatalMessage(const tosk::Error& err, std::string_view otherwise);

// The status the service manager shows while the service runs, e.g.
// "connected; 6 things, 2 adapters known", or
// "not connected to the broker, reconnecting; 6 things, 2 adapters known".
std::string StatusText(bool connected, std::size_t things, std::size_t adapters);

// The topics the service subscribes to, in order.
std::vector<std::string> Subscriptions();

}  // namespace vardel::cmd
