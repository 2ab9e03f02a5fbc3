// vardelctl: asks the running vardel service over the hub's MQTT broker for
// its device status report, its status history (as a table or as Prometheus
// metrics), its settings, its log level and its discovery report, follows
// its status changes, and changes settings and the log level
// (command_line.h).
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/bootstrap/stop_signals.h"
#include "tools/vardelctl/commands.h"
#include "tools/vardelctl/connection.h"
#include "tools/vardelctl/service_client.h"
#include "tosk/log.h"

int main(int argc, char** argv) {
  using namespace vardelctl;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto invocation = ParseCommandLine(args);
  if (!invocation) {
    (invocation.error().exit_code == kExitOk ? std::cout : std::cerr) << invocation.error().text;
    return invocation.error().exit_code;
  }
  tosk::log::SetLevel(invocation->verbose ? tosk::log::Level::kDebug : tosk::log::Level::kError);

  const std::string pid = std::to_string(getpid());
  auto connection = ResolveConnection(invocation->connection, std::getenv(kPasswordVariable), pid);
  if (!connection) {
    std::cerr << "vardelctl: " << connection.error().What() << "\n" << UsageText();
    return kExitUsage;
  }

  // A closed output pipe shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // --watch and events run until interrupted: SIGINT and SIGTERM become a
  // stop request (blocked before the transport starts its threads). A single
  // request keeps the signals' default action.
  std::optional<framework::bootstrap::StopSignals> signals;
  if (invocation->watch || invocation->command == Command::kEvents) signals.emplace();
  const std::stop_token stop = signals ? signals->Token() : std::stop_token{};

  auto client = ServiceClient::Connect(*connection, invocation->timeout, pid, stop);
  // --watch waits for the broker too: a new attempt every interval.
  for (bool told = false; !client && invocation->watch && client.error().Is(kErrNoAnswer);) {
    if (!told) std::cerr << "vardelctl: " << client.error().What() << "; retrying" << std::endl;
    told = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, *invocation->watch, [] { return false; });
    if (stop.stop_requested()) return kExitOk;
    client = ServiceClient::Connect(*connection, invocation->timeout, pid, stop);
  }
  if (!client) {
    if (client.error().Is(kErrInterrupted)) return kExitOk;
    std::cerr << "vardelctl: " << client.error().What() << std::endl;
    return ExitCodeFor(client.error());
  }
  const Output output{std::cout, std::cerr, isatty(STDOUT_FILENO) == 1};
  return RunCommand(*invocation, **client, output, stop);
}
