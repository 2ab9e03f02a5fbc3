/*
 * Runs each route on a command through router::PublishedAnswer and checks the published answer.
 * Commands are either decoded from their wire form (Received) or built in process (Built), and
 * every one carries kUid. A successful reply is compared byte for byte with the expected report,
 * including its event topic. A failure is read as the msg property of the router's error report.
 * The log-level cases use ScopedCapture to count the "Log level updated" lines. Further tests
 * cover the duration routes, the string codec, route matching and the type names.
 */
#include "framework/config/routing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/router/testing/answer.h"
#include "testing/received.h"
#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace framework::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using tosk::log::Level;
using tosk::log::ScopedCapture;

// kUid is the uid of every command, and each expected reply must carry it as its corid.
constexpr const char* kTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
constexpr const char* kUid = "4d7a1b2c-0000-4000-8000-000000000001";

// A received command, decoded from its wire form as the transport does.
tosk::Message Received(const std::string& type, const std::string& value_type,
                       const std::string& value_json, const std::string& service = "vardel") {
  // The service parameter lets the matching test send names other than "vardel".
  return tosk::ReceivedCommand(kTopic, type, value_type, value_json, service, kUid);
}

// A command record built in process (values the wire decoder never makes).
tosk::Message Built(tosk::ToskMessage payload) {
  // The uid and the address taken from kTopic make a built command correlate and route exactly
  // like a received one.
  payload.uid = kUid;
  tosk::Message m;
  m.topic = kTopic;
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(kTopic));
  m.payload = std::make_shared<const tosk::ToskMessage>(std::move(payload));
  return m;
}

std::optional<tosk::Message> Handle(const router::Route& route, const tosk::Message& m) {
  return router::PublishedAnswer(route, m);
}

// The exact wire form a string report made in reply to the command must have;
// only its own creation time and uid are taken from it.
std::string ExpectedReport(const tosk::ToskMessage& reply, const std::string& type,
                           const std::string& value) {
  // Doubled braces are literal braces for fmt. value is inserted without JSON escaping, so it only
  // fits texts that need none.
  return fmt::format(
      R"({{"type":"{}","serv":"vardel","val_t":"string","val":"{}","tags":null,"props":null,)"
      R"("ver":"1","corid":"{}","ctime":"{}","uid":"{}"}})",
      type, value, kUid, reply.creation_time, reply.uid);
}

// Checks that `out` is the report `type` with `value`, byte for byte, sent to
// the event topic of the service.
void ExpectReport(const std::optional<tosk::Message>& out, const std::string& type,
                  const std::string& value) {
  // The ASSERTs end only this helper on failure. The reply must have a uid of its own, not the
  // command's, and must go to the same address with mt:cmd changed to mt:evt.
  ASSERT_TRUE(out.has_value());
  ASSERT_NE(out->payload, nullptr);
  auto json = out->payload->SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, ExpectedReport(*out->payload, type, value));
  EXPECT_NE(out->payload->uid, kUid);
  ASSERT_NE(out->addr, nullptr);
  EXPECT_EQ(out->addr->ToString(), "pt:j1/mt:evt/rt:app/rn:vardel/ad:1");
}

// The error text carried by the router's error report in `out`.
std::string ErrorText(const std::optional<tosk::Message>& out) {
  // Placeholder texts let a wrong answer show up in the failed comparison instead of stopping the
  // test.
  if (!out.has_value() || out->payload == nullptr) return "<no reply>";
  const tosk::ToskMessage& p = *out->payload;
  if (p.type != router::kErrorReportType) return "<not an error report: " + p.type + ">";
  EXPECT_EQ(p.correlation_id, kUid);
  if (!p.properties) return "<no props>";
  auto msg = p.properties->GetStringValue("msg");
  return msg.present ? msg.value : "<no msg>";
}

// ---- log level -----------------------------------------------------------------

TEST(LogLevelRoutesTest, GetReportsTheStoredTextAsIs) {
  // The stored text is reported unchanged ("Debug" stays capitalised), and an empty one is
  // reported too.
  std::string stored = "Debug";
  auto route = RouteCmdLogGetLevel("vardel", [&] { return stored; });
  ExpectReport(Handle(route, Received("cmd.log.get_level", "null", "null")), "evt.log.level_report",
               "Debug");
  stored = "";
  ExpectReport(Handle(route, Received("cmd.log.get_level", "null", "null")), "evt.log.level_report",
               "");
}

TEST(LogLevelRoutesTest, SetStoresTheTextSwitchesTheLoggerAndReportsTheCanonicalName) {
  struct Case {
    std::string text;
    Level level;
    std::string reported;
  };
  // Any letter case and both "warn" and "warning" parse to the warn level, which is always
  // reported as "warning".
  const std::vector<Case> cases = {
      {"Debug", Level::kDebug, "debug"}, {"warn", Level::kWarn, "warning"},
      {"WARN", Level::kWarn, "warning"}, {"Warning", Level::kWarn, "warning"},
      {"trace", Level::kTrace, "trace"}, {"INFO", Level::kInfo, "info"},
      {"error", Level::kError, "error"}, {"Fatal", Level::kFatal, "fatal"},
      {"panic", Level::kPanic, "panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case, so the check of the update line sees only this case's
    // command.
    ScopedCapture cap(Level::kInfo);
    std::vector<std::string> stored;
    auto route = RouteCmdLogSetLevel("vardel", [&](const std::string& t) -> tosk::Status {
      stored.push_back(t);
      return tosk::Ok();
    });
    ExpectReport(Handle(route, Received("cmd.log.set_level", "string", "\"" + c.text + "\"")),
                 "evt.log.level_report", c.reported);
    // Exactly one setter call, with the text as sent rather than the canonical name.
    EXPECT_EQ(stored, std::vector<std::string>{c.text});
    EXPECT_EQ(tosk::log::GetLevel(), c.level);
    // The line is written at info level, so it shows only when the new level lets it through.
    EXPECT_EQ(cap.Captured().Has("Log level updated to " + c.reported, Level::kInfo),
              c.level >= Level::kInfo);
  }
}

TEST(LogLevelRoutesTest, FailuresLeaveTheLoggerAsItWasAndAreReported) {
  const auto save_failed = tosk::Error("storage: write config.json: no space left on device");
  struct Case {
    const char* name;
    tosk::Message command;
    bool setter_fails;
    bool setter_called;
    std::string error;
  };
  // The first two fail in GetStringValue, where a null shows as <nil>. Names with control bytes or
  // quotes are quoted with escapes, "\n" becoming "\x0a". Only the last case reaches the setter,
  // whose error passes through unchanged.
  const std::vector<Case> cases = {
      {"int value", Received("cmd.log.set_level", "int", "5"), false, false,
       "wrong value type. expected string, got 5"},
      {"null value", Received("cmd.log.set_level", "null", "null"), false, false,
       "wrong value type. expected string, got <nil>"},
      {"unknown name", Received("cmd.log.set_level", "string", "\"verbose\""), false, false,
       "not a valid log level: \"verbose\""},
      {"empty name", Received("cmd.log.set_level", "string", "\"\""), false, false,
       "not a valid log level: \"\""},
      {"name with control bytes", Received("cmd.log.set_level", "string", R"("de\nbug\"")"), false,
       false, "not a valid log level: \"de\\x0abug\\\"\""},
      {"setter fails", Received("cmd.log.set_level", "string", "\"trace\""), true, true,
       save_failed.What()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The level checked afterwards is the capture's warn level, so any switch made by a failing
    // command would show.
    ScopedCapture cap(Level::kWarn);
    bool called = false;
    auto route = RouteCmdLogSetLevel("vardel", [&](const std::string&) -> tosk::Status {
      called = true;
      if (c.setter_fails) return tosk::Fail(save_failed);
      return tosk::Ok();
    });
    EXPECT_EQ(ErrorText(Handle(route, c.command)), c.error);
    EXPECT_EQ(called, c.setter_called);
    EXPECT_EQ(tosk::log::GetLevel(), Level::kWarn);
    EXPECT_EQ(cap.Captured().CountPrefix("Log level updated"), 0u);
  }
}

TEST(LogLevelRoutesTest, ASetCannotOvertakeAnotherBetweenItsStoreAndTheLoggerSwitch) {
  // The first command stores "error" and then waits (briefly) for a second
  // command to finish completely. The second must not get through meanwhile:
  // otherwise it would store and apply "debug", and the first would then
  // switch the logger to "error" while "debug" is what is stored.
  ScopedCapture cap(Level::kInfo);
  std::mutex mu;
  std::string stored;
  std::atomic<bool> first_stored{false};
  auto route = RouteCmdLogSetLevel("vardel", [&](const std::string& t) -> tosk::Status {
    {
      std::lock_guard lock(mu);
      stored = t;
    }
    if (t == "error") {
      first_stored = true;
      // Once the first setter has stored "error", it waits for the second command's update line.
      // With the route's lock held, the second command cannot get that far, so this wait runs out
      // after 200ms. The first then finishes, and "debug" is applied last.
      tosk::WaitUntil([&] { return cap.Captured().Has("Log level updated to debug"); }, 200ms);
    }
    return tosk::Ok();
  });
  std::jthread first(
      [&] { (void)Handle(route, Received("cmd.log.set_level", "string", "\"error\"")); });
  // This wait guarantees the first command is inside its setter, holding the lock, before the
  // second one is sent.
  ASSERT_TRUE(tosk::WaitUntil([&] { return first_stored.load(); }));
  (void)Handle(route, Received("cmd.log.set_level", "string", "\"debug\""));
  first.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(stored, "debug");
  EXPECT_EQ(tosk::log::GetLevel(), Level::kDebug);
}

// ---- settings ------------------------------------------------------------------

TEST(ConfigDurationRoutesTest, GetReportsTheDurationText) {
  struct Case {
    nanoseconds value;
    std::string text;
  };
  // Each duration is formatted in its largest units, with fractions shown as decimals: 1500us
  // gives "1.5ms" and 5min plus 500ms gives "5m0.5s".
  const std::vector<Case> cases = {
      {3min, "3m0s"},    {24h, "24h0m0s"}, {90s, "1m30s"},          {0ns, "0s"},
      {1500us, "1.5ms"}, {-5s, "-5s"},     {5min + 500ms, "5m0.5s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto route =
        RouteCmdConfigGetDuration("vardel", "adapter_polling_interval", [&] { return c.value; });
    ExpectReport(Handle(route, Received("cmd.config.get_adapter_polling_interval", "null", "null")),
                 "evt.config.adapter_polling_interval_report", c.text);
  }
}

TEST(ConfigDurationRoutesTest, SetPassesTheDurationAndReportsTheTextAsReceived) {
  struct Case {
    std::string text;
    nanoseconds value;
  };
  // Different spellings reach the setter as the same value: "90s" and "1m30s" both pass 90
  // seconds. A sign, a bare "0" and the micro sign are all accepted, and each report repeats the
  // text as sent.
  const std::vector<Case> cases = {
      {"90s", 90s},     {"1m30s", 90s}, {"-5m", -5min}, {"1h30m", 90min},
      {"2.5s", 2500ms}, {"0", 0ns},     {"+3m", 3min},  {"10\u00b5s", 10us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<nanoseconds> got;
    auto route = RouteCmdConfigSetDuration("vardel", "ghost_detection_ostrel_delay",
                                           [&](nanoseconds d) -> tosk::Status {
                                             got.push_back(d);
                                             return tosk::Ok();
                                           });
    ExpectReport(Handle(route, Received("cmd.config.set_ghost_detection_ostrel_delay", "string",
                                        "\"" + c.text + "\"")),
                 "evt.config.ghost_detection_ostrel_delay_report", c.text);
    EXPECT_EQ(got, std::vector<nanoseconds>{c.value});
  }
}

TEST(ConfigDurationRoutesTest, SetFailuresAreReportedAndStoreNothing) {
  const auto save_failed = tosk::Error("storage: rename config.json.tmp config.json: busy");
  // Messages built here: their value type is the kind of their value.
  auto built = [](tosk::MessageValue value) {
    return tosk::NewMessage(
        {.type = "cmd.config.set_x", .service = "vardel", .value = std::move(value)});
  };
  tosk::ToskMessage nan_value = built(std::numeric_limits<double>::quiet_NaN());
  tosk::ToskMessage int_value = built(int64_t{90});
  tosk::ToskMessage list_value = built(std::vector<std::string>{"90s"});
  tosk::ToskMessage no_value = built(std::monostate{});
  tosk::ToskMessage bad_raw = built(tosk::RawJson{"[\"90s\"]"});

  struct Case {
    const char* name;
    tosk::Message command;
    bool setter_fails;
    std::string error;
  };
  // Wire values of other types fail at the type check. Texts that do not parse as durations fail
  // after decoding. In both cases the setter is never called.
  const std::vector<Case> cases = {
      {"int value type", Received("cmd.config.set_x", "int", "90"), false,
       "config: message value type int does not match the expected type string"},
      {"object value type", Received("cmd.config.set_x", "object", R"({"v":"90s"})"), false,
       "config: message value type object does not match the expected type string"},
      {"not a duration", Received("cmd.config.set_x", "string", "\"soon\""), false,
       "config: failed to parse duration: time: invalid duration \"soon\""},
      {"number without unit", Received("cmd.config.set_x", "string", "\"5\""), false,
       "config: failed to parse duration: time: missing unit in duration \"5\""},
      {"unknown unit", Received("cmd.config.set_x", "string", "\"5d\""), false,
       "config: failed to parse duration: time: unknown unit \"d\" in duration \"5d\""},
      {"empty text", Received("cmd.config.set_x", "string", "\"\""), false,
       "config: failed to parse duration: time: invalid duration \"\""},
      {"float value", Built(nan_value), false,
       "config: message value type float does not match the expected type string"},
      {"value of another kind", Built(int_value), false,
       "config: message value type int does not match the expected type string"},
      {"list value", Built(list_value), false,
       "config: message value type str_array does not match the expected type string"},
      {"no value at all", Built(no_value), false,
       "config: message value type null does not match the expected type string"},
      {"record value", Built(bad_raw), false,
       "config: message value type object does not match the expected type string"},
      {"setter fails", Received("cmd.config.set_x", "string", "\"90s\""), true, save_failed.What()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap;
    int calls = 0;
    auto route = RouteCmdConfigSetDuration("vardel", "x", [&](nanoseconds) -> tosk::Status {
      ++calls;
      if (c.setter_fails) return tosk::Fail(save_failed);
      return tosk::Ok();
    });
    EXPECT_EQ(ErrorText(Handle(route, c.command)), c.error);
    // The setter runs only in the case where the value is valid; every earlier error stops before
    // it.
    EXPECT_EQ(calls, c.setter_fails ? 1 : 0);
  }
}

TEST(ConfigDurationRoutesTest, SetReadsTheValueOfAMessageBuiltHere) {
  // A message built here, never encoded, is read as a received one.
  tosk::ToskMessage raw = tosk::NewStringMessage("cmd.config.set_x", "vardel", "2m", std::nullopt,
                                                 std::nullopt, nullptr);
  nanoseconds got{};
  auto ok = RouteCmdConfigSetDuration("vardel", "x", [&](nanoseconds d) -> tosk::Status {
    got = d;
    return tosk::Ok();
  });
  ExpectReport(Handle(ok, Built(raw)), "evt.config.x_report", "2m");
  EXPECT_EQ(got, 2min);
}

TEST(ConfigValueCodecTest, StringFromJson) {
  struct Case {
    std::string json;
    std::optional<std::string> value;
    std::string error;
  };
  // "*" accepts any error text. Whitespace around the value is allowed and escapes are decoded,
  // while a bare "nul" or an unterminated string fails during parsing.
  const std::vector<Case> cases = {
      {R"("90s")", "90s", ""},
      {R"( "a\"b\u00b5" )", "a\"b\u00b5", ""},
      {"null", "", ""},
      {"12", std::nullopt, "json: cannot unmarshal number into value of type string"},
      {"true", std::nullopt, "json: cannot unmarshal bool into value of type string"},
      {"{}", std::nullopt, "json: cannot unmarshal object into value of type string"},
      {"[]", std::nullopt, "json: cannot unmarshal array into value of type string"},
      {R"("a" "b")", std::nullopt, "json: unexpected content after the top-level value"},
      {"", std::nullopt, "unexpected end of JSON input"},
      {"nul", std::nullopt, "*"},
      {R"("abc)", std::nullopt, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ConfigValueCodec<std::string>::FromJson(c.json);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, *c.value);
    } else {
      // The streamed *got is evaluated only when the assertion fails, that is, when got does hold
      // a value.
      ASSERT_FALSE(got.has_value()) << *got;
      if (c.error != "*") {
        EXPECT_EQ(got.error().What(), c.error);
      }
    }
  }
}

TEST(SettingRoutesTest, RoutesMatchOnlyTheServiceAndCommandType) {
  auto no_duration = [] { return 0ns; };
  auto store_duration = [](nanoseconds) -> tosk::Status { return tosk::Ok(); };
  auto store_level = [](const std::string&) -> tosk::Status { return tosk::Ok(); };
  struct Case {
    const char* name;
    router::Route route;
    std::string accepted;
  };
  const std::vector<Case> cases = {
      {"log get", RouteCmdLogGetLevel("vardel", [] { return std::string("info"); }),
       "cmd.log.get_level"},
      {"log set", RouteCmdLogSetLevel("vardel", store_level), "cmd.log.set_level"},
      {"config get", RouteCmdConfigGetDuration("vardel", "adapter_polling_interval", no_duration),
       "cmd.config.get_adapter_polling_interval"},
      {"config set",
       RouteCmdConfigSetDuration("vardel", "adapter_polling_interval", store_duration),
       "cmd.config.set_adapter_polling_interval"},
  };
  // The last type extends a real one, so a match must be on the exact type, not a prefix. The
  // other service names, "Vardel" included, show that the service name is compared exactly, letter
  // case too.
  const std::vector<std::string> types = {
      "cmd.log.get_level", "cmd.log.set_level", "cmd.config.get_adapter_polling_interval",
      "cmd.config.set_adapter_polling_interval", "cmd.config.get_adapter_polling_interval_x"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& type : types) {
      EXPECT_EQ(router::Matches(c.route, Received(type, "string", "\"x\"")), type == c.accepted)
          << type;
      EXPECT_FALSE(router::Matches(c.route, Received(type, "string", "\"x\"", "ostrel"))) << type;
      EXPECT_FALSE(router::Matches(c.route, Received(type, "string", "\"x\"", "Vardel"))) << type;
    }
  }
}

TEST(SettingRoutesTest, TypeNames) {
  EXPECT_EQ(ConfigGetType("ghost_detection_final_backoff"),
            "cmd.config.get_ghost_detection_final_backoff");
  EXPECT_EQ(ConfigSetType("ghost_detection_final_backoff"),
            "cmd.config.set_ghost_detection_final_backoff");
  EXPECT_EQ(ConfigReportType("ghost_detection_final_backoff"),
            "evt.config.ghost_detection_final_backoff_report");
}

}  // namespace
}  // namespace framework::config
