/*
 * Tests the framework's message handler. The cases cover how the reply address is derived and what
 * happens when the processor returns nothing, with and without success confirmation. They also
 * cover error reports and their storage skip for device addresses, silent errors, and locker
 * refusal and release across every outcome. Helper factories build request messages and processors
 * that reply, fail or return nothing.
 */
#include "framework/router/handler.h"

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

// Builds a request whose address is parsed from the topic and whose null-valued payload has no
// request to answer, so the handler's corid comes only from this message's uid.
tosk::Message Command(const std::string& topic, const std::string& type = "cmd.config.get_x",
                      const std::string& service = "vardel") {
  tosk::Message m;
  m.topic = topic;
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(topic));
  m.payload = std::make_shared<const tosk::ToskMessage>(
      tosk::NewNullMessage(type, service, std::nullopt, std::nullopt, nullptr));
  return m;
}

// The reply is captured by value and returned unchanged each call, which lets tests compare its
// uid with the output.
MessageProcessorPtr Replying(tosk::ToskMessage reply) {
  return MessageProcessorFn([reply](const tosk::Message&) -> ProcessResult { return reply; });
}

MessageProcessorPtr Failing(std::string text) {
  return MessageProcessorFn(
      [text](const tosk::Message&) -> ProcessResult { return tosk::Fail(text); });
}

// Succeeds with no reply, unlike Failing, which returns an error.
MessageProcessorPtr Silent() {
  return MessageProcessorFn(
      [](const tosk::Message&) -> ProcessResult { return std::optional<tosk::ToskMessage>(); });
}

TEST(MessageHandlerTest, ReplyGoesToTheEventFormOfTheRequestOrDefaultAddress) {
  // The global prefix and mt:cmd show that a default address is also turned to evt and stripped of
  // its prefix.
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
  // In the last case the request is on the vardel app, but the reply goes to the adapter address.
  // It renders as pt:j1/mt:evt/rt:ad/rn:zw/ad:1, with no service parts.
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
  tosk::ToskMessage reply =
      tosk::NewStringMessage("evt.x.report", "vardel", "v", std::nullopt, std::nullopt, nullptr);
  for (const Case& c : cases) {
    std::vector<MessageHandlerOption> opts;
    if (c.default_address) opts.push_back(WithDefaultAddress(*c.default_address));
    MessageHandlerPtr h = NewMessageHandler(Replying(reply), opts);
    std::optional<tosk::Message> out = h->Handle(Command(c.request_topic));
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_NE(out->addr, nullptr);
    ASSERT_NE(out->payload, nullptr);
    EXPECT_EQ(out->addr->ToString(), c.want) << c.name;
    EXPECT_EQ(out->addr->global_prefix, "") << c.name;
    // The same uid shows that the processor's reply is passed through, not rebuilt.
    EXPECT_EQ(out->payload->uid, reply.uid) << c.name;
    EXPECT_EQ(out->payload->correlation_id, "") << "the router fills corid, not the handler";
    // The handler fills only the address and the payload.
    EXPECT_EQ(out->topic, "");
    EXPECT_EQ(out->raw_payload, "");
  }
}

TEST(MessageHandlerTest, NothingReturnedPublishesNothingUnlessSuccessIsConfirmed) {
  tosk::Message req =
      Command("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0", "cmd.thing.delete", "dev_sys");
  // These are the three forms of "nothing": an empty result, a null processor, and a processor
  // around a null function.
  EXPECT_FALSE(NewMessageHandler(Silent())->Handle(req).has_value());
  EXPECT_FALSE(NewMessageHandler(nullptr)->Handle(req).has_value());
  EXPECT_FALSE(NewMessageHandler(MessageProcessorFn(nullptr))->Handle(req).has_value());

  std::optional<tosk::Message> out = NewMessageHandler(Silent(), WithConfirmSuccess())->Handle(req);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->addr->ToString(), "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0");
  const tosk::ToskMessage& p = *out->payload;
  EXPECT_EQ(p.type, "evt.success.report");
  EXPECT_EQ(p.service, "dev_sys");
  EXPECT_EQ(p.ValueType(), "null");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.value));
  // The report answers the request, so its corid equals the request's uid while its own uid
  // differs.
  EXPECT_EQ(p.correlation_id, req.payload->uid);
  EXPECT_FALSE(p.storage.has_value()) << "only error reports are kept out of storage";
  ASSERT_TRUE(p.properties.has_value());
  EXPECT_EQ(p.properties->Map(),
            (std::map<std::string, std::string>{
                {"cmd_topic", "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"},
                {"cmd_service", "dev_sys"},
                {"cmd_type", "cmd.thing.delete"}}));
  EXPECT_NE(p.uid, req.payload->uid);
  EXPECT_EQ(p.version, "1");

  // A reply takes precedence over the confirmation.
  tosk::ToskMessage reply =
      tosk::NewNullMessage("evt.x.report", "dev_sys", std::nullopt, std::nullopt, nullptr);
  out = NewMessageHandler(Replying(reply), WithConfirmSuccess())->Handle(req);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->payload->type, "evt.x.report");
}

TEST(MessageHandlerTest, ErrorBecomesLoggedReportSkippingStorageForDevices) {
  struct Case {
    std::string topic;
    std::vector<MessageHandlerOption> opts;
    bool skip;
  };
  // Used as a default address to show that the storage decision follows the reply address.
  tosk::Address device{.payload_type = "j1",
                       .msg_type = "cmd",
                       .resource_type = "dev",
                       .resource_name = "zw",
                       .resource_address = "1",
                       .service_name = "s",
                       .service_address = "1_0"};
  // The skip flag is true for the rt:dev request and for the app request redirected to the device
  // address. It is false for the adapter and app addresses.
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0", {}, true},
      {"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", {}, false},
      {"pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", {}, false},
      {"pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", {WithDefaultAddress(device)}, true},
  };
  for (const Case& c : cases) {
    ScopedCapture cap;
    tosk::Message req = Command(c.topic, "cmd.config.set_x", "vardel");
    tosk::Error cause("disk full");
    // The error text is "config: disk full", which becomes both the msg prop and the log's error
    // field.
    MessageHandlerPtr h =
        NewMessageHandler(MessageProcessorFn([&](const tosk::Message&) -> ProcessResult {
                            return tosk::Fail(tosk::Error::Wrapf(cause, "config: "));
                          }),
                          c.opts);
    std::optional<tosk::Message> out = h->Handle(req);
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
      // The serialized JSON holds only the strategy, so the empty sub_value is left out.
      EXPECT_NE(p.SerializeToJson()->find(R"("storage":{"strategy":"skip"})"), std::string::npos);
    } else {
      EXPECT_FALSE(p.storage.has_value()) << c.topic;
    }

    // Exactly one error record is expected for each handled failure.
    auto records = cap.sink().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::kError);
    EXPECT_EQ(records[0].message, "handler failed to process incoming message");
    EXPECT_EQ(tosk::LogField(records[0], "error"), "config: disk full");
    EXPECT_EQ(tosk::LogField(records[0], "topic"), c.topic);
    EXPECT_EQ(tosk::LogField(records[0], "service"), "vardel");
    EXPECT_EQ(tosk::LogField(records[0], "type"), "cmd.config.set_x");
  }
}

TEST(MessageHandlerTest, SilentErrorsOnlyLog) {
  ScopedCapture cap;
  // The failure returns nothing even with WithConfirmSuccess, because confirmation applies only to
  // a success.
  MessageHandlerPtr h =
      NewMessageHandler(Failing("broken"), WithSilentErrors(), WithConfirmSuccess());
  EXPECT_FALSE(h->Handle(Command("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1")).has_value());
  EXPECT_TRUE(cap.sink().Has("handler failed to process incoming message", Level::kError));
}

// Lock returns the fixed free_ value and counts each call; the atomic counters let tests read the
// lock and unlock totals.
class FakeLocker : public MessageHandlerLocker {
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

TEST(MessageHandlerTest, LockerRefusesWithoutCallingTheProcessor) {
  ScopedCapture cap;
  auto locker = std::make_shared<FakeLocker>(false);
  int calls = 0;
  MessageHandlerPtr h =
      NewMessageHandler(MessageProcessorFn([&](const tosk::Message&) -> ProcessResult {
                          ++calls;
                          return std::optional<tosk::ToskMessage>();
                        }),
                        WithLocker(locker));
  std::optional<tosk::Message> out = h->Handle(Command("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1"));
  EXPECT_EQ(calls, 0);
  // One Lock and no Unlock: a refused lock is never released.
  EXPECT_EQ(locker->locks, 1);
  EXPECT_EQ(locker->unlocks, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->payload->type, "evt.error.report");
  EXPECT_EQ(out->payload->properties->Map().at("msg"),
            "another operation is already running, skipping message");
  EXPECT_TRUE(cap.sink().Has("handler failed to process incoming message", Level::kError));

  // Silent errors apply to a refusal as well.
  MessageHandlerPtr silent = NewMessageHandler(Silent(), WithLocker(locker), WithSilentErrors());
  EXPECT_FALSE(silent->Handle(Command("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1")).has_value());
}

TEST(MessageHandlerTest, TakenLockerIsReleasedOnceAfterEveryOutcome) {
  auto locker = std::make_shared<FakeLocker>(true);
  tosk::Message req = Command("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1");
  tosk::ToskMessage reply =
      tosk::NewNullMessage("evt.x.report", "vardel", std::nullopt, std::nullopt, nullptr);
  NewMessageHandler(Replying(reply), WithLocker(locker))->Handle(req);
  EXPECT_EQ(locker->unlocks, 1);
  {
    // Captures the error log of the failing case below.
    ScopedCapture quiet;
    NewMessageHandler(Failing("x"), WithLocker(locker))->Handle(req);
  }
  EXPECT_EQ(locker->unlocks, 2);
  MessageHandlerPtr throwing =
      NewMessageHandler(MessageProcessorFn([](const tosk::Message&) -> ProcessResult {
                          throw std::runtime_error("boom");
                        }),
                        WithLocker(locker));
  // The exception leaves Handle, yet the guard still unlocks. After three outcomes there are 3
  // locks and 3 unlocks.
  EXPECT_THROW(throwing->Handle(req), std::runtime_error);
  EXPECT_EQ(locker->unlocks, 3) << "a panic must not leave the locker held";
  EXPECT_EQ(locker->locks, 3);
}

}  // namespace
}  // namespace framework::router
