// The command line of vardelctl: what to ask the service, and how to reach it.
//
//   vardelctl [OPTIONS] status [--json] [--watch SECONDS]
//   vardelctl [OPTIONS] history [THING_ID] [--json]
//   vardelctl [OPTIONS] events [--json]
//   vardelctl [OPTIONS] metrics [-o FILE]
//   vardelctl [OPTIONS] config get NAME
//   vardelctl [OPTIONS] config set NAME DURATION
//   vardelctl [OPTIONS] log-level [LEVEL]
//   vardelctl [OPTIONS] discover
//
// The options (--broker, --username, --client-id, --password-file,
// --config-dir, --timeout, -v) may also follow the command. NAME is one of
// kDurationSettings. Values (DURATION, LEVEL) are passed to the service as
// given: the service alone decides what it accepts.
//
// The MQTT password is never taken from the command line (any user can list
// it): "--password" is refused with a pointer to VARDEL_MQTT_PASSWORD and
// --password-file, and its value is not repeated in the message.
//
// Errors are values: ParseCommandLine never throws (the parser's own
// exceptions are caught inside).
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tosk/expected.h"

namespace vardelctl {

// The exit statuses of vardelctl.
enum ExitCode : int {
  kExitOk = 0,
  // The service answered with an error report (or an unreadable answer).
  kExitRefused = 1,
  // Bad usage: the usage text goes to standard error.
  kExitUsage = 2,
  // No answer in time, or the broker could not be reached.
  kExitNoAnswer = 3,
};

// The duration settings the service reads and changes over the bus
// ("cmd.config.get_<name>" / "cmd.config.set_<name>", see
// src/internal/routing/routing.h), in the service's order.
inline constexpr std::array<std::string_view, 7> kDurationSettings = {
    "prime_integrity_check_interval",  "adapter_integrity_check_interval",
    "adapter_polling_interval",        "ghost_detection_ostrel_delay",
    "ghost_detection_initial_backoff", "ghost_detection_repeated_backoff",
    "ghost_detection_final_backoff",
};

enum class Command {
  kStatus,
  kConfigGet,
  kConfigSet,
  kLogLevel,
  kDiscover,
  kHistory,
  kEvents,
  kMetrics
};

// How to reach the broker, as given on the command line (unset: not given).
struct ConnectionFlags {
  std::optional<std::string> broker;
  std::optional<std::string> username;
  std::optional<std::string> client_id;
  std::optional<std::string> password_file;
  std::optional<std::string> config_dir;
};

struct Invocation {
  Command command = Command::kStatus;
  // status, history: print the report's JSON value instead of the table;
  // events: each change entry's JSON text.
  bool json = false;
  // status: refresh at this interval until interrupted.
  std::optional<std::chrono::milliseconds> watch;
  // config get/set: the setting's name.
  std::string setting;
  // config set: the duration text; log-level: the level to set (unset: get).
  std::optional<std::string> value;
  // history: the thing asked about (empty: every thing).
  std::string thing_id;
  // metrics: the file to write (unset: standard output).
  std::optional<std::string> output_file;
  // Bound of the connection and of each answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // Log the messaging library's debug lines on standard error.
  bool verbose = false;
  ConnectionFlags connection;
};

// Help asked for (exit 0, text for standard output) or bad usage (exit 2,
// text for standard error: what was wrong, then the usage text).
struct UsageExit {
  int exit_code;
  std::string text;
};

// The usage text (also the start of the help text).
std::string_view UsageText();

// Parses the arguments after the program name.
tosk::expected<Invocation, UsageExit> ParseCommandLine(std::span<const std::string> args);

}  // namespace vardelctl
