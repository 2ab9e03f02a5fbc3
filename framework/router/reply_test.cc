/*
 * Tests DecideReply through its public result: the final and record addresses, the published and
 * recorded payloads, and the captured log lines. Each test builds a command with Command,
 * sometimes swaps in a payload carrying response_to_topic, and passes an outcome that is a
 * payload, Nothing() or an error. The cases trace the address steps in order (event form, default
 * address, resp_to, global prefix) and the three outcome branches, including which error reports
 * skip storage. ScopedCapture collects log records so the tests can count them and read their
 * fields.
 */
#include "framework/router/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "testing/log_field.h"
#include "tosk/log.h"

namespace framework::router {
namespace {

using tosk::log::Level;
using tosk::log::ScopedCapture;

// Builds a received command: the topic text, its parsed address and a null-valued payload of the
// given type and service. The parse result is dereferenced directly, so every topic passed here
// must parse; the nullptr request argument leaves the command itself without a corid.
tosk::Message Command(const std::string& topic, const std::string& type = "cmd.config.get_x",
                      const std::string& service = "vardel") {
  tosk::Message m;
  m.topic = topic;
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(topic));
  m.payload = std::make_shared<const tosk::ToskMessage>(
      tosk::NewNullMessage(type, service, std::nullopt, std::nullopt, nullptr));
  return m;
}

// A successful outcome with no payload, as opposed to an error; DecideReply then publishes nothing
// unless confirm_success is set.
ProcessResult Nothing() { return std::optional<tosk::ToskMessage>(); }

TEST(DecideReplyTest, ReplyGoesToTheEventFormOfTheRequestOrDefaultAddress) {
  // A default address with its own global prefix and command message type; the expected reply
  // shows both replaced, giving pt:j1/mt:evt/rt:ad/rn:zw/ad:1 with no prefix.
  tosk::Address adapter{.global_prefix = "site7",
                        .payload_type = "j1",
                        .msg_type = "cmd",
                        .resource_type = "ad",
                        .resource_name = "zw",
                        .resource_address = "1"};
  struct Case {
    const char* name;
    std::string request_topic;
    std::optional<tosk::Address> default_address;
    const char* want;
  };
  const Case cases[] = {
      {"application command", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", std::nullopt,
       "pt:j1/mt:evt/rt:app/rn:vardel/ad:1"},
      {"device topic keeps service parts",
       "pt:j1c1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0", std::nullopt,
       "pt:j1c1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0"},
      {"global prefix dropped", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", std::nullopt,
       "pt:j1/mt:evt/rt:app/rn:vardel/ad:1"},
      {"default address wins", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", adapter,
       "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"},
  };
  // Made without a request, so it has no corid: DecideReply publishes a copy carrying the
  // request's uid and leaves the record's corid empty, which the checks below tell apart.
  tosk::ToskMessage reply =
      tosk::NewStringMessage("evt.x.report", "vardel", "v", std::nullopt, std::nullopt, nullptr);
  for (const Case& c : cases) {
    tosk::Message req = Command(c.request_topic);
    // reply is an lvalue, so each call gets its own copy inside the ProcessResult and the original
    // stays available for the uid comparisons.
    std::optional<Reply> out =
        DecideReply(req, {.default_address = c.default_address}, reply, false);
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_NE(out->record.addr, nullptr);
    ASSERT_NE(out->record.payload, nullptr);
    EXPECT_EQ(out->record.addr->ToString(), c.want) << c.name;
    EXPECT_EQ(out->record.addr->global_prefix, "") << c.name;
    ASSERT_TRUE(out->address.has_value());
    EXPECT_EQ(out->address->ToString(), c.want) << c.name;
    EXPECT_EQ(out->record.payload->uid, reply.uid) << c.name;
    EXPECT_EQ(out->record.payload->correlation_id, "") << "the record stays as the route made it";
    // DecideReply fills only the record's addr and payload, so its topic and raw payload stay at
    // their defaults.
    EXPECT_EQ(out->record.topic, "");
    EXPECT_EQ(out->record.raw_payload, "");
    ASSERT_NE(out->payload, nullptr);
    EXPECT_EQ(out->payload->uid, reply.uid) << c.name;
    EXPECT_EQ(out->payload->correlation_id, req.payload->uid) << "published with the request's uid";
  }
}

// With resp_to set, the final address ignores both the request and default_address while the
// record keeps the reply address; preserve_global_prefix then copies the request's prefix, so
// site7 plus the resp_to address gives site7/pt:j1/mt:rsp/rt:app/rn:tester/ad:7.
TEST(DecideReplyTest, AddressIsRespToOrTheReplyAddressThenTheGlobalPrefix) {
  const tosk::Address adapter{.payload_type = "j1",
                              .msg_type = "cmd",
                              .resource_type = "ad",
                              .resource_name = "zw",
                              .resource_address = "1"};
  struct Case {
    const char* name;
    std::string request_topic;
    std::string resp_to;
    std::optional<tosk::Address> default_address;
    bool preserve;
    const char* want;  // the final address; the record's stays the reply address
    const char* want_record;
  };
  const Case cases[] = {
      {"reply address", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", "", std::nullopt, false,
       "pt:j1/mt:evt/rt:app/rn:vardel/ad:1", "pt:j1/mt:evt/rt:app/rn:vardel/ad:1"},
      {"reply address with prefix", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", "", std::nullopt,
       true, "site7/pt:j1/mt:evt/rt:app/rn:vardel/ad:1", "pt:j1/mt:evt/rt:app/rn:vardel/ad:1"},
      {"resp_to over default", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1",
       "pt:j1/mt:rsp/rt:app/rn:tester/ad:7", adapter, false, "pt:j1/mt:rsp/rt:app/rn:tester/ad:7",
       "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"},
      {"resp_to with prefix", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1",
       "pt:j1/mt:rsp/rt:app/rn:tester/ad:7", std::nullopt, true,
       "site7/pt:j1/mt:rsp/rt:app/rn:tester/ad:7", "pt:j1/mt:evt/rt:app/rn:vardel/ad:1"},
      {"resp_to keeps no prefix without preserving", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1",
       "pt:j1/mt:rsp/rt:app/rn:tester/ad:7", std::nullopt, false,
       "pt:j1/mt:rsp/rt:app/rn:tester/ad:7", "pt:j1/mt:evt/rt:app/rn:vardel/ad:1"},
  };
  tosk::ToskMessage reply =
      tosk::NewStringMessage("evt.x.report", "vardel", "v", std::nullopt, std::nullopt, nullptr);
  for (const Case& c : cases) {
    tosk::Message req = Command(c.request_topic);
    // The request payload is shared and const, so it is copied, given response_to_topic and put
    // back in a new shared pointer.
    tosk::ToskMessage p = *req.payload;
    p.response_to_topic = c.resp_to;
    req.payload = std::make_shared<const tosk::ToskMessage>(std::move(p));
    std::optional<Reply> out =
        DecideReply(req, {.default_address = c.default_address}, reply, c.preserve);
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_TRUE(out->address.has_value()) << c.name;
    EXPECT_EQ(out->address->ToString(), c.want) << c.name;
    EXPECT_EQ(out->record.addr->ToString(), c.want_record) << c.name;
  }
}

TEST(DecideReplyTest, UnparsableRespToIsLoggedAndLeavesNoAddress) {
  ScopedCapture cap;
  tosk::Message req = Command("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1");
  tosk::ToskMessage p = *req.payload;
  p.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1/+";
  req.payload = std::make_shared<const tosk::ToskMessage>(std::move(p));
  // preserve_global_prefix is true here, but FinalAddress returns before the prefix step once the
  // parse fails.
  std::optional<Reply> out = DecideReply(
      req, {}, tosk::NewNullMessage("evt.x.report", "vardel", std::nullopt, std::nullopt, nullptr),
      true);
  ASSERT_TRUE(out.has_value()) << "the record is still there for the stats";
  // Only the address is cleared: ReplyPayload ran before FinalAddress, and with an empty address
  // nothing is to be published.
  EXPECT_FALSE(out->address.has_value());
  auto records = cap.Captured().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kError);
  EXPECT_EQ(records[0].message, "failed to parse respond to topic address");
  EXPECT_EQ(tosk::LogField(records[0], "error"), "Incorrectly formatted address");
  EXPECT_EQ(tosk::LogField(records[0], "topic"), "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1");
  // The message field holds the whole request payload as JSON, so the expectation serializes the
  // same payload.
  EXPECT_EQ(tosk::LogField(records[0], "message"), *req.payload->SerializeToJson());

  // Nothing to publish: "resp_to" is not even read.
  ScopedCapture none;
  // A fresh capture isolates this call; an empty outcome without confirm_success makes DecideReply
  // return before FinalAddress runs.
  EXPECT_FALSE(DecideReply(req, {}, Nothing(), false).has_value());
  EXPECT_TRUE(none.Captured().Records().empty());
}

// A device command is answered on the event form of its own seven-part topic; the success report
// takes the request's serv and carries the command's topic, serv and type as props.
TEST(DecideReplyTest, NothingReturnedPublishesNothingUnlessSuccessIsConfirmed) {
  tosk::Message req =
      Command("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0", "cmd.thing.delete", "dev_sys");
  EXPECT_FALSE(DecideReply(req, {}, Nothing(), false).has_value());

  std::optional<Reply> out = DecideReply(req, {.confirm_success = true}, Nothing(), false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->address->ToString(), "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0");
  EXPECT_EQ(out->payload, out->record.payload) << "made in reply: published as it is";
  const tosk::ToskMessage& p = *out->payload;
  EXPECT_EQ(p.type, "evt.success.report");
  EXPECT_EQ(p.service, "dev_sys");
  EXPECT_EQ(p.ValueType(), "null");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.value));
  EXPECT_EQ(p.correlation_id, req.payload->uid);
  EXPECT_FALSE(p.storage.has_value()) << "only error reports are kept out of storage";
  ASSERT_TRUE(p.properties.has_value());
  EXPECT_EQ(p.properties->Map(),
            (std::map<std::string, std::string>{
                {"cmd_topic", "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"},
                {"cmd_service", "dev_sys"},
                {"cmd_type", "cmd.thing.delete"}}));
  // The report is a new message with its own uid, linked to the request only through its corid.
  EXPECT_NE(p.uid, req.payload->uid);
  EXPECT_EQ(p.version, "1");

  // A reply takes precedence over the confirmation.
  tosk::ToskMessage reply =
      tosk::NewNullMessage("evt.x.report", "dev_sys", std::nullopt, std::nullopt, nullptr);
  // A payload outcome returns before confirm_success is read, so the route's own reply replaces
  // the success report.
  out = DecideReply(req, {.confirm_success = true}, reply, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->payload->type, "evt.x.report");
}

// The storage skip follows the reply address's resource type, taken from the request or from
// default_address when set, never from resp_to. Row by row: a dev request skips; ad and app
// requests do not; an app request with a dev default address skips; a dev resp_to on an app
// request does not; an app resp_to on a dev request still skips.
TEST(DecideReplyTest, ErrorBecomesLoggedReportSkippingStorageForDevices) {
  struct Case {
    std::string topic;
    HandlerConfig handler;
    std::string resp_to;
    bool skip;
  };
  // Given as a command address; ReplyAddress turns its message type into evt but keeps rt dev,
  // which is what triggers the skip.
  tosk::Address device{.payload_type = "j1",
                       .msg_type = "cmd",
                       .resource_type = "dev",
                       .resource_name = "zw",
                       .resource_address = "1",
                       .service_name = "s",
                       .service_address = "1_0"};
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0", {}, "", true},
      {"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", {}, "", false},
      {"pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", {}, "", false},
      {"pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", {.default_address = device}, "", true},
      // The reply address decides, not "resp_to".
      {"pt:j1/mt:cmd/rt:app/rn:vardel/ad:1",
       {},
       "pt:j1/mt:rsp/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0",
       false},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0",
       {},
       "pt:j1/mt:rsp/rt:app/rn:t/ad:1",
       true},
  };
  for (const Case& c : cases) {
    ScopedCapture cap;
    tosk::Message req = Command(c.topic, "cmd.config.set_x", "vardel");
    tosk::ToskMessage command = *req.payload;
    command.response_to_topic = c.resp_to;
    req.payload = std::make_shared<const tosk::ToskMessage>(std::move(command));
    tosk::Error cause("disk full");
    // The wrapped error's text, config: disk full, appears both as the msg prop and as the log
    // line's error field.
    std::optional<Reply> out =
        DecideReply(req, c.handler, tosk::Fail(tosk::Error::Wrapf(cause, "config: ")), false);
    ASSERT_TRUE(out.has_value()) << c.topic;
    const tosk::ToskMessage& p = *out->payload;
    EXPECT_EQ(p.type, "evt.error.report");
    EXPECT_EQ(p.service, "vardel");
    EXPECT_EQ(p.ValueType(), "string");
    EXPECT_EQ(p.GetStringValue().value_or(""), "failed to process incoming message");
    EXPECT_EQ(p.correlation_id, req.payload->uid);
    ASSERT_TRUE(p.properties.has_value());
    EXPECT_EQ(p.properties->Map(),
              (std::map<std::string, std::string>{{"msg", "config: disk full"},
                                                  {"cmd_topic", c.topic},
                                                  {"cmd_service", "vardel"},
                                                  {"cmd_type", "cmd.config.set_x"}}));
    if (c.skip) {
      ASSERT_TRUE(p.storage.has_value()) << c.topic;
      EXPECT_EQ(*p.storage, (tosk::Storage{.strategy = "skip", .sub_value = ""}));
      // The empty sub_value is absent from the serialized storage object; only the strategy
      // appears.
      EXPECT_NE(p.SerializeToJson()->find(R"("storage":{"strategy":"skip"})"), std::string::npos);
    } else {
      EXPECT_FALSE(p.storage.has_value()) << c.topic;
    }

    auto records = cap.Captured().Records();
    // One line per case: every resp_to here is empty or parses, so only the handler failure is
    // logged.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::kError);
    EXPECT_EQ(records[0].message, "handler failed to process incoming message");
    EXPECT_EQ(tosk::LogField(records[0], "error"), "config: disk full");
    EXPECT_EQ(tosk::LogField(records[0], "topic"), c.topic);
    EXPECT_EQ(tosk::LogField(records[0], "service"), "vardel");
    EXPECT_EQ(tosk::LogField(records[0], "type"), "cmd.config.set_x");
  }
}

// silent_errors wins over confirm_success: the error branch logs and returns nothing, and
// confirm_success only applies to an empty successful outcome.
TEST(DecideReplyTest, SilentErrorsOnlyLog) {
  ScopedCapture cap;
  EXPECT_FALSE(DecideReply(Command("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1"),
                           {.silent_errors = true, .confirm_success = true}, tosk::Fail("broken"),
                           false)
                   .has_value());
  EXPECT_TRUE(cap.Captured().Has("handler failed to process incoming message", Level::kError));
}

}  // namespace
}  // namespace framework::router
