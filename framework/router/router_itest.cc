/*
 * Integration tests that run a router over a real MQTT transport connected to a test broker
 * started for each test. A separate probe client publishes raw JSON requests and reads what the
 * router sends back. The tests check the exact bytes of a reply sent to "resp_to", and the error
 * report sent to the event topic of the request's address. They also check that the subscription
 * filters rendered from TopicPattern are accepted by the broker and deliver only their topics, and
 * that the broker refuses a wildcard inside a labelled level.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/router/pattern.h"
#include "framework/router/router.h"
#include "testing/broker.h"
#include "testing/mqtt_probe.h"
#include "testing/test_transport.h"
#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/mqtt_transport.h"
#include "tosk/utils/uuid.h"

namespace framework::router {
namespace {

using namespace std::chrono_literals;

// kCmdTopic and kEvtTopic differ only in the mt level; an error report for a request without
// resp_to is expected on kEvtTopic.
constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
constexpr const char* kEvtTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";
constexpr const char* kRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

using tosk::WaitUntil;

// SetUp fails the test if the broker or the transport cannot start. TearDown stops the router
// before the transport, the reverse of the order in which they were started.
class RouterITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = tosk::TestBroker::Start();
    ASSERT_TRUE(broker.has_value()) << broker.error().What();
    broker_ = std::move(*broker);

    transport_ = tosk::NewTestTransport(broker_->Uri());
    ASSERT_TRUE(transport_ && tosk::StartSettled(*transport_));
  }

  void TearDown() override {
    // The Stop result is ignored because a test may already have stopped the router, or never
    // started it.
    if (router_) (void)router_->Stop();
    if (transport_) transport_->Stop();
  }

  std::unique_ptr<tosk::TestBroker> broker_;
  std::unique_ptr<tosk::MqttTransport> transport_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouterITest, RouteAnswersOnRespToAndReportsErrorsOnTheEventTopic) {
  // The reply's creation time and uid are fixed so the published JSON can be compared byte for
  // byte.
  Route ping{.type = "cmd.test.ping", .process = [](const tosk::Message& m) -> ProcessResult {
               tosk::ToskMessage r = tosk::NewStringMessage(
                   "evt.test.pong", "vardel", "pong", std::nullopt, std::nullopt, m.payload.get());
               r.creation_time = "2024-05-01T12:34:56.78+02:00";
               r.uid = "11111111-2222-4333-8444-555555555555";
               return r;
             }};
  // The failure text is expected back as the "msg" property of the error report.
  Route failing{.type = "cmd.test.fail", .process = [](const tosk::Message&) -> ProcessResult {
                  return tosk::Fail("config: no such setting");
                }};
  router_ = NewRouter(*transport_, "main_router", {ping, failing});
  ASSERT_TRUE(router_->Start().has_value());
  // The router is started before the subscription, so its channel is registered before any
  // matching message can arrive.
  ASSERT_TRUE(transport_->Subscribe(TopicPatternApplication("vardel").String()).has_value());

  // A fresh client id per probe keeps its broker session apart from the transport's and from other
  // tests' probes.
  auto probe = tosk::MqttProbe::Connect(broker_->Uri(), "probe-" + tosk::NewUUID());
  ASSERT_TRUE(probe.has_value()) << probe.error().What();
  ASSERT_TRUE((*probe)->Subscribe(kRespTo).has_value());
  ASSERT_TRUE((*probe)->Subscribe(kEvtTopic).has_value());

  // Captures the error the failing route logs, so it does not appear in the test output.
  tosk::log::ScopedCapture quiet;  // the failing route logs its error
  ASSERT_TRUE((*probe)
                  ->Publish(kCmdTopic,
                            R"({"type":"cmd.test.ping","serv":"vardel","val_t":"null","val":null,)"
                            R"("tags":null,"props":null,"ver":"1","corid":"",)"
                            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:tester/ad:1",)"
                            R"("ctime":"2024-05-01T12:00:00Z","uid":"req-uid-1"})")
                  .has_value());
  // The probe subscribes to both resp_to and the event topic; the ping request names resp_to, so
  // its reply is expected there first.
  auto reply = (*probe)->Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->topic, kRespTo);
  // The expected JSON shows the request uid as "corid" and "vardel" as "src", though the route set
  // neither.
  EXPECT_EQ(
      reply->payload,
      R"({"type":"evt.test.pong","serv":"vardel","val_t":"string","val":"pong",)"
      R"("tags":null,"props":null,"ver":"1","corid":"req-uid-1","src":"vardel",)"
      R"("ctime":"2024-05-01T12:34:56.78+02:00","uid":"11111111-2222-4333-8444-555555555555"})");

  // This request has no resp_to, so the report is expected on the event counterpart of the command
  // topic.
  ASSERT_TRUE((*probe)
                  ->Publish(kCmdTopic,
                            R"({"type":"cmd.test.fail","serv":"vardel","val_t":"null","val":null,)"
                            R"("tags":null,"props":null,"ver":"1","corid":"",)"
                            R"("ctime":"2024-05-01T12:00:00Z","uid":"req-uid-2"})")
                  .has_value());
  auto report = (*probe)->Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->topic, kEvtTopic);
  // The report is decoded rather than compared as text, because its creation time and uid are not
  // fixed by the route.
  auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(report->payload));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->type, "evt.error.report");
  EXPECT_EQ(decoded->correlation_id, "req-uid-2");
  EXPECT_EQ(decoded->source, "vardel");
  EXPECT_EQ(decoded->GetStringValue().value_or(""), "failed to process incoming message");
  ASSERT_TRUE(decoded->properties.has_value());
  EXPECT_EQ(decoded->properties->Map().at("msg"), "config: no such setting");
  EXPECT_EQ(decoded->properties->Map().at("cmd_topic"), kCmdTopic);
  EXPECT_FALSE(decoded->storage.has_value());
}

TEST_F(RouterITest, ServicePatternsAreValidFiltersMatchingTheirTopics) {
  std::mutex mu;
  std::set<std::string> seen;
  // The route only records topics and returns an empty result, so nothing is published back.
  Route recording{.process = [&](const tosk::Message& m) -> ProcessResult {
    std::lock_guard lock(mu);
    seen.insert(m.topic);
    return std::optional<tosk::ToskMessage>();
  }};
  router_ = NewRouter(*transport_, "main_router", {recording});
  ASSERT_TRUE(router_->Start().has_value());

  // The two event patterns leave the rn and ad parts empty; they are meant to match any resource
  // name and address under their resource type.
  const TopicPattern patterns[] = {
      TopicPatternApplication("vardel"),
      {.payload_type = "j1", .msg_type = "evt", .resource_type = "ad"},
      {.payload_type = "j1", .msg_type = "evt", .resource_type = "dev"},
  };
  for (const TopicPattern& p : patterns) {
    auto st = transport_->Subscribe(p.String());
    ASSERT_TRUE(st.has_value()) << p.String() << ": " << st.error().What();
  }
  // One subscription per pattern, with none merged or rejected.
  EXPECT_EQ(transport_->Subscriptions().size(), 3u);

  auto probe = tosk::MqttProbe::Connect(broker_->Uri(), "probe-" + tosk::NewUUID());
  ASSERT_TRUE(probe.has_value()) << probe.error().What();
  const std::set<std::string> topics = {
      "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1",
      "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
      "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0",
  };
  const std::string payload =
      R"({"type":"evt.test.x","serv":"vardel","val_t":"null","val":null,"ver":"1","corid":"",)"
      R"("ctime":"2024-05-01T12:00:00Z","uid":"u"})";
  for (const std::string& t : topics) ASSERT_TRUE((*probe)->Publish(t, payload).has_value()) << t;
  // Topics outside the patterns do not arrive.
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:app/rn:ostrel/ad:1", payload).has_value());
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", payload).has_value());

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= topics.size();
  })) << "the subscriptions did not deliver every topic";
  // A short wait after the expected topics arrived gives a topic outside the patterns time to show
  // up before the sets are compared.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, topics);
  }
  // A refused filter could make the broker drop the connection, which would leave the earlier
  // checks looking fine.
  EXPECT_TRUE(transport_->IsConnected()) << "the broker dropped the connection";
}

TEST_F(RouterITest, LabelledWildcardLevelIsRefusedByTheBroker) {
  // Why an empty pattern part renders as a bare "+": the broker does not take
  // a wildcard inside a labelled level.
  auto probe = tosk::MqttProbe::Connect(broker_->Uri(), "probe-" + tosk::NewUUID());
  ASSERT_TRUE(probe.has_value()) << probe.error().What();
  // "mt:+" puts the wildcard inside a labelled level, so the subscription fails.
  EXPECT_FALSE((*probe)->Subscribe("pt:j1/mt:+/rt:app/rn:vardel/ad:1").has_value());
}

}  // namespace
}  // namespace framework::router
