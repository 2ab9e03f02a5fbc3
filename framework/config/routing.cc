/*
 * Builds the router routes that answer log-level and setting commands. Each Handle function
 * returns a closure that captures the service name and a getter or setter. Each Route function
 * pairs that closure with the command type and the service name to match. A set command's value
 * goes from the payload (PayloadOf) to JSON text (CommandValueJson) to a decoded value
 * (ConfigValueCodec), then to the setter, and only then to a report. The duration routes reuse the
 * string routes, converting with FormatDuration and ParseDuration.
 */
#include "framework/config/routing.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/config/json_fields.h"
#include "tosk/json_reader.h"
#include "tosk/json_writer.h"
#include "tosk/utils/ascii.h"
#include "tosk/utils/duration.h"
#include "tosk/value_json.h"

namespace framework::config {
namespace od = simdjson::ondemand;

namespace {

// `value` as JSON text, in the message codec's form.
tosk::Result<std::string> MarshalValue(const tosk::MessageValue& value) {
  tosk::JsonWriter w;
  tosk::WriteMessageValue(w, value);
  return w.Finish();
}

// Passing the command makes the new message a reply to it; the two empty optionals leave it
// without properties and tags.
tosk::ToskMessage Reply(std::string type, const std::string& service_name, std::string value,
                        const tosk::ToskMessage& command) {
  return tosk::NewStringMessage(std::move(type), service_name, std::move(value), std::nullopt,
                                std::nullopt, &command);
}

}  // namespace

std::string ConfigGetType(std::string_view setting) {
  return fmt::format("cmd.config.get_{}", setting);
}
std::string ConfigSetType(std::string_view setting) {
  return fmt::format("cmd.config.set_{}", setting);
}
std::string ConfigReportType(std::string_view setting) {
  return fmt::format("evt.config.{}_report", setting);
}

tosk::Result<tosk::log::Level> ParseLogLevelName(std::string_view name) {
  if (auto level = tosk::log::ParseLevel(name)) return *level;
  return tosk::Fail("not a valid log level: " + tosk::QuoteText(name));
}

// ---- log level -------------------------------------------------------------

router::ProcessFn HandleCmdLogGetLevel(std::string service_name, LogLevelGetter getter) {
  // The getter runs on each command, so the report carries whatever text is stored at that moment,
  // unparsed.
  return [service_name = std::move(service_name),
          getter = std::move(getter)](const tosk::Message& message) -> router::ProcessResult {
    return Reply(std::string(kEvtLogLevelReport), service_name, getter(),
                 internal::PayloadOf(message));
  };
}

router::ProcessFn HandleCmdLogSetLevel(std::string service_name, LogLevelSetter setter) {
  // Held from the setter until the logger is switched, so that concurrent
  // commands cannot leave the logger at another level than the one stored.
  auto mu = std::make_shared<std::mutex>();
  // The mutex is held by shared pointer, so every copy of the returned function locks the same
  // one.
  return [service_name = std::move(service_name), setter = std::move(setter),
          mu](const tosk::Message& message) -> router::ProcessResult {
    const tosk::ToskMessage& command = internal::PayloadOf(message);
    // A value that is not a string fails here ("wrong value type. expected string, got 5"), before
    // the setter is called.
    auto text = command.GetStringValue();
    if (!text) return tosk::Fail(text.error());
    auto level = ParseLogLevelName(*text);
    if (!level) return tosk::Fail(level.error());
    const std::string name(tosk::log::LevelName(*level));
    {
      std::lock_guard lock(*mu);
      // The setter receives the text as sent (say "WARN"), not the canonical name. If it fails,
      // SetLevel is skipped and the logger keeps its level.
      if (auto s = setter(*text); !s) return tosk::Fail(s.error());
      tosk::log::SetLevel(*level);
    }
    // This runs after the lock is released and logs at info level, so the line appears only when
    // the new level lets info lines through.
    tosk::log::Info(fmt::format("Log level updated to {}", name));
    return Reply(std::string(kEvtLogLevelReport), service_name, name, command);
  };
}

router::Route RouteCmdLogGetLevel(std::string service_name, LogLevelGetter getter) {
  // Designated initialisers are evaluated in order, so .service copies service_name before
  // .process moves it away.
  return router::Route{.type = std::string(kCmdLogGetLevel),
                       .service = service_name,
                       .process = HandleCmdLogGetLevel(std::move(service_name), std::move(getter))};
}

router::Route RouteCmdLogSetLevel(std::string service_name, LogLevelSetter setter) {
  return router::Route{.type = std::string(kCmdLogSetLevel),
                       .service = service_name,
                       .process = HandleCmdLogSetLevel(std::move(service_name), std::move(setter))};
}

// ---- settings ----------------------------------------------------------------

tosk::Result<std::string> ConfigValueCodec<std::string>::FromJson(std::string_view json) {
  std::string out;
  // A parse failure or the callback's failure becomes the result; empty input fails with
  // "unexpected end of JSON input".
  auto status = tosk::DecodeJson(json, [&out](od::document& doc) -> tosk::Status {
    od::json_type type;
    if (auto err = doc.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
    if (type == od::json_type::string) {
      std::string_view s;
      if (auto err = doc.get_string().get(s); err) return tosk::Fail(tosk::JsonError(err));
      // The view points into the parser's buffer, so it is copied into out before the callback
      // returns.
      out.assign(s);
    } else if (type == od::json_type::null) {
      bool null = false;
      if (auto err = doc.is_null().get(null); err) return tosk::Fail(tosk::JsonError(err));
      // out is left empty for null, so "null" yields "".
      if (!null) return tosk::Fail(tosk::JsonError(simdjson::N_ATOM_ERROR));
    } else {
      return tosk::Fail(
          fmt::format("json: cannot unmarshal {} into value of type string", JsonKindName(type)));
    }
    // A location is returned only while unread input remains, so `"a" "b"` fails here after the
    // first string has been read.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) {
      return tosk::Fail("json: unexpected content after the top-level value");
    }
    return tosk::Ok();
  });
  if (!status) return tosk::Fail(status.error());
  return out;
}

namespace internal {

const tosk::ToskMessage& PayloadOf(const tosk::Message& message) {
  // One static empty record keeps the returned reference valid for messages without a payload.
  static const tosk::ToskMessage kNone;
  return message.payload ? *message.payload : kNone;
}

tosk::Result<std::string> CommandValueJson(const tosk::ToskMessage& command,
                                           std::string_view value_type) {
  // The val_t text is compared first, so an "int" value fails against "string" before any
  // marshalling.
  if (command.ValueType() != value_type) {
    return tosk::Fail(
        fmt::format("config: message value type {} does not match the expected type {}",
                    command.ValueType(), value_type));
  }
  auto json = MarshalValue(command.value);
  if (!json) {
    return tosk::Fail(
        tosk::Error::Wrapf(json.error(), "config: failed to marshal message value: "));
  }
  return *json;
}

}  // namespace internal

router::Route RouteCmdConfigGetDuration(std::string service_name, std::string setting,
                                        DurationGetter getter) {
  // FormatDuration turns 3 minutes into "3m0s" and 90 seconds into "1m30s"; nothing here can fail.
  return RouteCmdConfigGet<std::string>(
      std::move(service_name), std::move(setting),
      [getter = std::move(getter)] { return tosk::FormatDuration(getter()); });
}

router::Route RouteCmdConfigSetDuration(std::string service_name, std::string setting,
                                        DurationSetter setter) {
  return RouteCmdConfigSet<std::string>(
      std::move(service_name), std::move(setting),
      [setter = std::move(setter)](std::string text) -> tosk::Status {
        // The report sent afterwards carries the received text, not a normalised one: "1m30s" is
        // stored as 90 seconds but reported as "1m30s".
        auto d = tosk::ParseDuration(text);
        if (!d) {
          return tosk::Fail(tosk::Error::Wrapf(d.error(), "config: failed to parse duration: "));
        }
        return setter(*d);
      });
}

}  // namespace framework::config
