// Routes that let other services read and change a service's log level and
// settings by command messages.
//
// Log level:
//   "cmd.log.get_level" -> "evt.log.level_report", the getter's text as is.
//   "cmd.log.set_level" (a string value, a level name in any letter case)
//       -> the setter is called with the text as received; only when it
//          succeeds is the process's logger switched to the level, which is
//          logged at info level ("Log level updated to <name>"); the reply
//          carries the level's canonical name ("warn" reports "warning").
//
// A setting N, its value carried as a string:
//   "cmd.config.get_N" -> "evt.config.N_report", the getter's value.
//   "cmd.config.set_N" -> the setter is called with the command's value;
//       "evt.config.N_report" carries the value exactly as received.
// The duration routes exchange durations as duration text
// (tosk/utils/duration.h): a get reports 3 minutes as "3m0s"; a set of
// "90s" stores 90 seconds and reports "90s".
//
// Every route matches the service name (message "serv") and its command
// type. Every reply is a new message made in reply
// to the command (its corid is the command's uid), with the service name as
// its "serv", no properties and no tags. A failing route returns its error
// to the router, which answers with an error report carrying the error's
// text (the handlers are not silent); no setting report is sent then.
//
// Thread safety: the routes may be called from several router workers at
// once; the getters and setters must allow that. Set-level commands are
// handled one at a time, so the logger always ends at the level that was
// stored last.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/router/route.h"
#include "tosk/error.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace framework::config {

inline constexpr std::string_view kCmdLogGetLevel = "cmd.log.get_level";
inline constexpr std::string_view kCmdLogSetLevel = "cmd.log.set_level";
inline constexpr std::string_view kEvtLogLevelReport = "evt.log.level_report";

// The level text as stored.
using LogLevelGetter = std::function<std::string()>;
// Stores the level text as received; returns the failure of doing so.
using LogLevelSetter = std::function<tosk::Status(const std::string&)>;
using DurationGetter = std::function<std::chrono::nanoseconds()>;
using DurationSetter = std::function<tosk::Status(std::chrono::nanoseconds)>;

// "cmd.config.get_<setting>", "cmd.config.set_<setting>",
// "evt.config.<setting>_report".
std::string ConfigGetType(std::string_view setting);
std::string ConfigSetType(std::string_view setting);
std::string ConfigReportType(std::string_view setting);

// The level named by `name` without regard to letter case: "panic",
// "fatal", "error", "warn" or "warning", "info", "debug", "trace".
// Error: not a valid log level: "<name>" (the name quoted and escaped).
tosk::Result<tosk::log::Level> ParseLogLevelName(std::string_view name);

// The log-level routes and their processing functions. The get function
// never fails. The set function's errors, in the order they are checked:
//   wrong value type. expected string, got <value>   (the value is no string)
//   not a valid log level: "<text>"                  (ParseLogLevelName)
//   the setter's error, unchanged.
// The logger is left as it was on every failure.
router::Route RouteCmdLogGetLevel(std::string service_name, LogLevelGetter getter);
router::Route RouteCmdLogSetLevel(std::string service_name, LogLevelSetter setter);
router::ProcessFn HandleCmdLogGetLevel(std::string service_name, LogLevelGetter getter);
router::ProcessFn HandleCmdLogSetLevel(std::string service_name, LogLevelSetter setter);

// How a setting's value of type T travels in messages: its value type
// ("val_t"), how it is read from a JSON text and how it is put in a message.
template <typename T>
struct ConfigValueCodec;

template <>
struct ConfigValueCodec<std::string> {
  static constexpr std::string_view kValueType = tosk::kVTypeString;
  // A JSON string's content; null gives the empty text. Errors: the JSON
  // reader's text for malformed JSON, "json: cannot unmarshal <kind> into
  // value of type string" for a number, bool, array or object.
  static tosk::Result<std::string> FromJson(std::string_view json);
  static tosk::MessageValue ToMessageValue(std::string value) { return value; }
};

namespace internal {

// The command's value as JSON text (a RawJson record's text as it is).
// Errors:
//   config: message value type <val_t> does not match the expected type <valueType>
//   config: failed to marshal message value: <writer's error>
tosk::Result<std::string> CommandValueJson(const tosk::ToskMessage& command,
                                           std::string_view value_type);

// The payload of `message`, or an empty record when it has none.
const tosk::ToskMessage& PayloadOf(const tosk::Message& message);

}  // namespace internal

// The generic get route of setting `setting`: replies with
// "evt.config.<setting>_report" carrying the getter's value. Never fails.
template <typename T>
router::ProcessFn HandleCmdConfigGet(std::string service_name, std::string setting,
                                     std::function<T()> getter) {
  using Codec = ConfigValueCodec<T>;
  return [service_name = std::move(service_name), report_type = ConfigReportType(setting),
          getter = std::move(getter)](const tosk::Message& message) -> router::ProcessResult {
    return tosk::NewMessage({.type = report_type,
                             .service = service_name,
                             .value = Codec::ToMessageValue(getter()),
                             .request = &internal::PayloadOf(message)});
  };
}

// The generic set route of setting `setting`: reads the command's value as a
// T, calls the setter and replies with "evt.config.<setting>_report"
// carrying the value as received. Errors, in the order they are checked:
//   config: message value type <val_t> does not match the expected type <type>
//   config: failed to marshal message value: <cause>
//   config: failed to unmarshal message value: <cause>
//   the setter's error, unchanged.
template <typename T>
router::ProcessFn HandleCmdConfigSet(std::string service_name, std::string setting,
                                     std::function<tosk::Status(T)> setter) {
  using Codec = ConfigValueCodec<T>;
  return [service_name = std::move(service_name), report_type = ConfigReportType(setting),
          setter = std::move(setter)](const tosk::Message& message) -> router::ProcessResult {
    const tosk::ToskMessage& command = internal::PayloadOf(message);
    auto json = internal::CommandValueJson(command, Codec::kValueType);
    if (!json) return tosk::Fail(json.error());
    auto value = Codec::FromJson(*json);
    if (!value) {
      return tosk::Fail(
          tosk::Error::Wrapf(value.error(), "config: failed to unmarshal message value: "));
    }
    if (auto s = setter(*value); !s) return tosk::Fail(s.error());
    return tosk::NewMessage({.type = report_type,
                             .service = service_name,
                             .value = Codec::ToMessageValue(std::move(*value)),
                             .request = &command});
  };
}

template <typename T>
router::Route RouteCmdConfigGet(std::string service_name, std::string setting,
                                std::function<T()> getter) {
  std::string type = ConfigGetType(setting);
  return router::Route{.type = std::move(type),
                       .service = service_name,
                       .process = HandleCmdConfigGet<T>(std::move(service_name), std::move(setting),
                                                        std::move(getter))};
}

template <typename T>
router::Route RouteCmdConfigSet(std::string service_name, std::string setting,
                                std::function<tosk::Status(T)> setter) {
  std::string type = ConfigSetType(setting);
  return router::Route{.type = std::move(type),
                       .service = service_name,
                       .process = HandleCmdConfigSet<T>(std::move(service_name), std::move(setting),
                                                        std::move(setter))};
}

// The duration instances: the value travels as duration text. The set
// route's errors are those of RouteCmdConfigSet<std::string>, then
//   config: failed to parse duration: <duration reader's error>
// (time: invalid duration "<text>", ...), then the setter's error unchanged.
// Any duration, negative ones included, is passed to the setter.
router::Route RouteCmdConfigGetDuration(std::string service_name, std::string setting,
                                        DurationGetter getter);
router::Route RouteCmdConfigSetDuration(std::string service_name, std::string setting,
                                        DurationSetter setter);

}  // namespace framework::config
