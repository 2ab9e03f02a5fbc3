/*
 * Tests the two route functions the router relies on. Matches compares each set field of a Route
 * with a message by exact string equality, and every set field must hold. Answer runs a route's
 * processing function under its optional locker and turns the outcome into a reply or into
 * nothing. DeviceMessage builds a device event whose topic, parsed address and payload type and
 * service are what the match cases compare against. FakeLocker either grants or refuses every Lock
 * and counts Lock and Unlock calls, so the tests can check that each taken lock is released once.
 */
#include "framework/router/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "tosk/log.h"

namespace framework::router {
namespace {

using tosk::log::Level;
using tosk::log::ScopedCapture;

constexpr const char* kDeviceTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0";

tosk::Message DeviceMessage() {
  tosk::Message m;
  m.topic = kDeviceTopic;
  // The address is parsed from the same topic string, so the resource-type cases read "dev" from
  // its rt level; dereferencing the result assumes the parse succeeds.
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(kDeviceTopic));
  tosk::ToskMessage p =
      tosk::NewNullMessage("evt.sensor.report", "sensor_temp", std::nullopt, std::nullopt, nullptr);
  m.payload = std::make_shared<const tosk::ToskMessage>(p);
  return m;
}

// An empty Route matches everything. A prefix of the type, a type in another case, and a topic
// written as a "+" pattern all fail, so no field is compared as a prefix, without regard to case,
// or as a wildcard.
TEST(RouteTest, MatchFieldsCompareExactlyAndAllMustHold) {
  const tosk::Message m = DeviceMessage();
  struct Case {
    const char* name;
    Route route;
    bool want;
  };
  const Case cases[] = {
      {"no fields", {}, true},
      {"type equal", {.type = "evt.sensor.report"}, true},
      {"type prefix only", {.type = "evt.sensor"}, false},
      {"type other case", {.type = "EVT.sensor.report"}, false},
      {"service equal", {.service = "sensor_temp"}, true},
      {"service differs", {.service = "sensor_lumin"}, false},
      {"topic equal", {.topic = kDeviceTopic}, true},
      {"topic pattern is not matched",
       {.topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/+"},
       false},
      {"resource type equal", {.resource_type = "dev"}, true},
      {"resource type differs", {.resource_type = "ad"}, false},
      {"not type of another type", {.not_type = "cmd.other"}, true},
      {"not type of its type", {.not_type = "evt.sensor.report"}, false},
      {"not service of another service", {.not_service = "dev_sys"}, true},
      {"not service of its service", {.not_service = "sensor_temp"}, false},
      {"all hold",
       {.type = "evt.sensor.report", .service = "sensor_temp", .topic = kDeviceTopic},
       true},
      {"one fails", {.type = "evt.sensor.report", .service = "sensor_temp", .topic = "x"}, false},
      {"positive and negative fields",
       {.resource_type = "dev", .not_type = "evt.error.report", .not_service = "dev_sys"},
       true},
      {"negative field fails",
       {.resource_type = "dev", .not_type = "evt.error.report", .not_service = "sensor_temp"},
       false},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure message, so a failing row can be identified in
    // the table.
    EXPECT_EQ(Matches(c.route, m), c.want) << c.name;
  }
}

// With the payload and the address removed, fields read from them (type and service from the
// payload, resource type from the address) fail. Negative fields hold, because there is nothing
// for them to equal. The topic still matches because it is read from Message::topic.
TEST(RouteTest, FieldsReadingWhatIsMissingFailAndNegationsHold) {
  tosk::Message m = DeviceMessage();
  m.payload = nullptr;
  m.addr = nullptr;
  EXPECT_FALSE(Matches({.type = "evt.sensor.report"}, m));
  EXPECT_FALSE(Matches({.service = "sensor_temp"}, m));
  EXPECT_FALSE(Matches({.resource_type = "dev"}, m));
  EXPECT_TRUE(Matches({.not_type = "evt.sensor.report", .not_service = "sensor_temp"}, m));
  EXPECT_TRUE(Matches({.topic = kDeviceTopic}, m));
}

// Lock returns the flag given at construction, so false acts as a locker that is already held. The
// counters are atomic so they can be read while another thread calls the locker.
class FakeLocker : public Locker {
 public:
  explicit FakeLocker(bool free) : free_(free) {}
  bool Lock() override {
    ++locks;
    return free_;
  }
  void Unlock() override { ++unlocks; }
  std::atomic<int> locks{0};
  std::atomic<int> unlocks{0};

 private:
  const bool free_;
};

// A route without a processing function answers nothing, unless confirm_success is set; then
// Answer still produces a success report.
TEST(RouteTest, AnswerOfANullFunctionIsNothing) {
  EXPECT_FALSE(Answer(Route{}, DeviceMessage()).has_value());
  std::optional<Reply> confirmed =
      Answer(Route{.handler = {.confirm_success = true}}, DeviceMessage());
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->payload->type, "evt.success.report");
}

// A refused lock means the function is never called and Unlock is never called, because nothing
// was taken. The refusal still becomes an error report carrying the "msg" text, plus an error log
// line.
TEST(RouteTest, LockerRefusesWithoutCallingTheFunction) {
  ScopedCapture cap;
  auto locker = std::make_shared<FakeLocker>(false);
  int calls = 0;
  Route route{.process = [&](const tosk::Message&) -> ProcessResult {
                ++calls;
                return std::optional<tosk::ToskMessage>();
              },
              .handler = {.locker = locker}};
  std::optional<Reply> out = Answer(route, DeviceMessage());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(locker->locks, 1);
  EXPECT_EQ(locker->unlocks, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->payload->type, "evt.error.report");
  EXPECT_EQ(out->payload->properties->Map().at("msg"),
            "another operation is already running, skipping message");
  EXPECT_TRUE(cap.Captured().Has("handler failed to process incoming message", Level::kError));

  // Silent errors apply to a refusal as well.
  route.handler.silent_errors = true;
  EXPECT_FALSE(Answer(route, DeviceMessage()).has_value());
}

// Three outcomes are tried in turn: a reply, a failure and a thrown exception. After each one the
// unlock count rises by exactly one. The exception still leaves Answer, so the router's own guard
// is what catches it.
TEST(RouteTest, TakenLockerIsReleasedOnceAfterEveryOutcome) {
  auto locker = std::make_shared<FakeLocker>(true);
  tosk::ToskMessage reply =
      tosk::NewNullMessage("evt.x.report", "vardel", std::nullopt, std::nullopt, nullptr);
  Route route{.process = [&](const tosk::Message&) -> ProcessResult { return reply; },
              .handler = {.locker = locker}};
  EXPECT_TRUE(Answer(route, DeviceMessage()).has_value());
  EXPECT_EQ(locker->unlocks, 1);
  {
    // Captures the error line the failing function causes, keeping it out of the test output.
    ScopedCapture quiet;
    route.process = [](const tosk::Message&) -> ProcessResult { return tosk::Fail("x"); };
    EXPECT_TRUE(Answer(route, DeviceMessage()).has_value());
  }
  EXPECT_EQ(locker->unlocks, 2);
  route.process = [](const tosk::Message&) -> ProcessResult { throw std::runtime_error("boom"); };
  EXPECT_THROW(Answer(route, DeviceMessage()), std::runtime_error);
  EXPECT_EQ(locker->unlocks, 3) << "a panic must not leave the locker held";
  EXPECT_EQ(locker->locks, 3);
}

}  // namespace
}  // namespace framework::router
