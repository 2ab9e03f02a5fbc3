/*
 * Turns vardelctl's arguments into an Invocation, or into a UsageExit carrying help or a usage
 * error. ParseCommandLine first scans for a password option, then builds a CLI11 parser whose
 * options and subcommands write straight into the Invocation's fields or into locals. After a
 * successful parse, the locals are converted (seconds to milliseconds, optional values set only
 * when given) and the command is chosen from the subcommand that was parsed. Bad and the usage and
 * help texts shape every message returned.
 */
#include "tools/vardelctl/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <vector>

namespace vardelctl {
namespace {

constexpr std::string_view kUsage =
    "usage: vardelctl [OPTIONS] status [--json] [--watch SECONDS]\n"
    "       vardelctl [OPTIONS] history [THING_ID] [--json]\n"
    "       vardelctl [OPTIONS] events [--json]\n"
    "       vardelctl [OPTIONS] metrics [-o FILE]\n"
    "       vardelctl [OPTIONS] config get NAME\n"
    "       vardelctl [OPTIONS] config set NAME DURATION\n"
    "       vardelctl [OPTIONS] log-level [LEVEL]\n"
    "       vardelctl [OPTIONS] discover\n";

// Printed after kUsage for -h or --help. Its setting names are the seven of kDurationSettings,
// which the config subcommands check against.
constexpr std::string_view kHelp =
    "\n"
    "Asks the running vardel service over the hub's MQTT broker.\n"
    "\n"
    "Commands:\n"
    "  status               the device status report as a table (THING ADAPTER ADDRESS\n"
    "                       STATUS QUALITY POWER SOURCE, and STATUS FOR: how long each\n"
    "                       thing has been in its status, from the status history;\n"
    "                       \"-\" when the service keeps none)\n"
    "    --json             print the report's JSON value instead\n"
    "    --watch SECONDS    refresh at this interval until interrupted (waiting for\n"
    "                       the broker and the service meanwhile)\n"
    "  history [THING_ID]   the status history of every thing (or one) as a table:\n"
    "                       status, since when, last seen (as ages: \"3 min ago\"),\n"
    "                       share of the time UP over 24 h and 7 days, changes in\n"
    "                       24 h, whether it flaps (6 or more changes in an hour)\n"
    "    --json             print the history report's JSON value instead\n"
    "  events               print each status change the service announces, one line\n"
    "                       per change (local time, thing, adapter and address,\n"
    "                       \"UP -> DOWN\", cause, \"flapping\"), until interrupted\n"
    "    --json             print each change as the service sent it (JSON, a line each)\n"
    "  metrics              the status history as Prometheus metrics (text format)\n"
    "    -o, --output FILE  write them to FILE atomically instead (for node_exporter's\n"
    "                       textfile collector: FILE ending in .prom)\n"
    "  config get NAME      a duration setting\n"
    "  config set NAME DURATION\n"
    "                       change a duration setting (for example 90s, 1h30m)\n"
    "  log-level [LEVEL]    the service's log level; with LEVEL, set it\n"
    "  discover             the service's discovery report (JSON)\n"
    "\n"
    "Settings (NAME): prime_integrity_check_interval, adapter_integrity_check_interval,\n"
    "  adapter_polling_interval, ghost_detection_ostrel_delay,\n"
    "  ghost_detection_initial_backoff, ghost_detection_repeated_backoff,\n"
    "  ghost_detection_final_backoff\n"
    "\n"
    "Options:\n"
    "  --broker URI         MQTT broker (tcp://HOST:PORT)\n"
    "  --username NAME      MQTT user name\n"
    "  --client-id ID       MQTT client id (default: the settings' client id prefix\n"
    "                       followed by -ctl-<process id>)\n"
    "  --password-file FILE read the MQTT password from the first line of FILE;\n"
    "                       otherwise from the environment variable VARDEL_MQTT_PASSWORD\n"
    "                       (never from the command line or the settings file)\n"
    "  --config-dir DIR     read the broker settings as the service started with -c DIR\n"
    "                       does: DIR/config.json, then config.json in the working\n"
    "                       directory over it (default: /etc/vardel/config.json, then\n"
    "                       /var/lib/vardel/config.json over it)\n"
    "  --timeout SECONDS    bound of the connection and of each answer (default 5)\n"
    "  -v, --verbose        log the messaging library's debug lines on standard error\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 success; 1 the service refused (its error message is printed);\n"
    "2 bad usage; 3 no answer in time or the broker could not be reached.\n";

constexpr std::string_view kPasswordRefused =
    "the MQTT password is not accepted on the command line: set the environment variable "
    "VARDEL_MQTT_PASSWORD or give --password-file FILE";

// Every parse error becomes exit status 2, with "vardelctl: <why>" on one line and the whole usage
// text after it.
UsageExit Bad(std::string_view why) {
  return UsageExit{kExitUsage, fmt::format("vardelctl: {}\n{}", why, kUsage)};
}

// Rounds to the nearest millisecond: 0.1 gives 100 ms and 2.5 gives 2500 ms. The option ranges
// start at 0.1, so the result is never zero.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

}  // namespace

std::string_view UsageText() { return kUsage; }

tosk::expected<Invocation, UsageExit> ParseCommandLine(std::span<const std::string> args) {
  // Runs before CLI11 sees the arguments, so the refusal carries only the fixed kPasswordRefused
  // and never the password. Every argument is scanned wherever it stands, so "--password" given as
  // THING_ID or as another option's value is refused too. "--password-file" passes, being neither
  // the exact word nor prefixed by "--password=".
  for (const auto& a : args) {
    if (a == "--password" || a.starts_with("--password=")) {
      return tosk::unexpected<UsageExit>(Bad(kPasswordRefused));
    }
  }

  Invocation inv;
  // 5 s matches Invocation's own default timeout; watch_seconds is read only when --watch was
  // counted.
  double timeout_seconds = 5;
  double watch_seconds = 0;
  std::string level;

  CLI::App app{"", "vardelctl"};
  app.set_help_flag("-h,--help");
  // No command at all is a parse error, and so bad usage.
  app.require_subcommand(1, 1);
  // The options may also follow the command.
  app.fallthrough();
  auto& c = inv.connection;
  app.add_option("--broker", c.broker);
  app.add_option("--username", c.username);
  app.add_option("--client-id", c.client_id);
  app.add_option("--password-file", c.password_file);
  app.add_option("--config-dir", c.config_dir);
  // An out-of-range timeout, such as 0.05 or 7200, fails the check and is reported as bad usage.
  app.add_option("--timeout", timeout_seconds)->check(CLI::Range(0.1, 3600.0));
  app.add_flag("-v,--verbose", inv.verbose);

  auto* status = app.add_subcommand("status");
  auto* watch = status->add_option("--watch", watch_seconds)->check(CLI::Range(0.1, 86400.0));
  status->add_flag("--json", inv.json);

  auto* config = app.add_subcommand("config");
  config->require_subcommand(1, 1);
  // IsMember is given std::string values, so the string_view table is copied. A NAME outside it is
  // bad usage before anything is sent.
  const std::vector<std::string> names(kDurationSettings.begin(), kDurationSettings.end());
  auto* get = config->add_subcommand("get");
  get->add_option("NAME", inv.setting)->required()->check(CLI::IsMember(names));
  auto* set = config->add_subcommand("set");
  set->add_option("NAME", inv.setting)->required()->check(CLI::IsMember(names));
  std::string duration;
  // DURATION is kept as text and not checked here; the service decides whether to accept it.
  set->add_option("DURATION", duration)->required();

  auto* history = app.add_subcommand("history");
  history->add_option("THING_ID", inv.thing_id);
  history->add_flag("--json", inv.json);

  auto* events = app.add_subcommand("events");
  events->add_flag("--json", inv.json);

  auto* metrics = app.add_subcommand("metrics");
  metrics->add_option("-o,--output", inv.output_file);

  auto* log_level = app.add_subcommand("log-level");
  auto* level_arg = log_level->add_option("LEVEL", level);
  auto* discover = app.add_subcommand("discover");

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help is no error: exit 0, with the usage and help text meant for standard output.
    return tosk::unexpected<UsageExit>(UsageExit{kExitOk, fmt::format("{}{}", kUsage, kHelp)});
  } catch (const CLI::ParseError& e) {
    // e.what() is CLI11's own message, for example for an unknown option or a missing NAME.
    return tosk::unexpected<UsageExit>(Bad(e.what()));
  }

  // Converted after the parse, so the default 5 s gives 5000 ms.
  inv.timeout = Millis(timeout_seconds);
  if (status->parsed()) {
    inv.command = Command::kStatus;
    // Without --watch, inv.watch stays unset and status runs once.
    if (watch->count() > 0) inv.watch = Millis(watch_seconds);
  } else if (get->parsed()) {
    inv.command = Command::kConfigGet;
  } else if (set->parsed()) {
    inv.command = Command::kConfigSet;
    inv.value = duration;
  } else if (log_level->parsed()) {
    inv.command = Command::kLogLevel;
    // No LEVEL leaves `value` unset, which asks for the current level; a given LEVEL is passed on
    // as written.
    if (level_arg->count() > 0) inv.value = level;
  } else if (discover->parsed()) {
    inv.command = Command::kDiscover;
  } else if (history->parsed()) {
    // Without THING_ID, thing_id stays empty, meaning every thing.
    inv.command = Command::kHistory;
  } else if (events->parsed()) {
    inv.command = Command::kEvents;
  } else if (metrics->parsed()) {
    inv.command = Command::kMetrics;
  }
  return inv;
}

}  // namespace vardelctl
