/*
 * Integration tests of SyncClient over a started transport: against a test broker with a probe
 * client acting as the peer, against a transport that was never started, and against a fake broker
 * whose traffic the test can inspect and inject. In each fixture, the peer or fake broker sees the
 * published request and reads its uid. It then publishes answers whose corid is that uid. Calls
 * usually run on std::async threads, because SendReqRespTosk blocks until its answer arrives and
 * the test thread has to send that answer.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/broker.h"
#include "testing/fake_mqtt_broker.h"
#include "testing/mqtt_probe.h"
#include "testing/test_transport.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/sync_client.h"
#include "tosk/utils/uuid.h"

namespace tosk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kReqTopic = "pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1";
const std::string kRespTopic = "pt:j1/mt:rsp/rt:app/rn:vardel/ad:1";

// Every request names kRespTopic as the topic to answer on, and it keeps whatever uid
// NewNullMessage gives it.
ToskMessage Request() {
  ToskMessage r = NewNullMessage("cmd.pd7.request", "ostrel", std::nullopt, std::nullopt, nullptr);
  r.response_to_topic = kRespTopic;
  return r;
}

// An answer to `request`, or (with an empty request uid) a message answering nothing.
std::string Answer(const std::string& request_uid, const std::string& value,
                   const std::string& type = "evt.pd7.response") {
  // Type and service are both non-empty, so this answer can never match by the
  // empty-type-and-service rule; only its corid can make it answer a call. With an empty
  // request_uid it answers no call, because a waiting call's uid is compared with the corid.
  ToskMessage a = NewStringMessage(type, "ostrel", value, std::nullopt, std::nullopt, nullptr);
  a.correlation_id = request_uid;
  return a.SerializeToJson().value();
}

class SyncClientITest : public ::testing::Test {
 protected:
  // The order matters: the peer subscribes to the request topic in SetUp, before any test
  // publishes, so NextRequest sees every request.
  void SetUp() override {
    auto b = TestBroker::Start();
    ASSERT_TRUE(b) << b.error().What();
    broker_ = std::move(*b);
    t_ = NewTestTransport(broker_->Uri());
    ASSERT_TRUE(t_ && StartSettled(*t_));
    auto p = MqttProbe::Connect(broker_->Uri(), TestClientId());
    ASSERT_TRUE(p) << p.error().What();
    peer_ = std::move(*p);
    ASSERT_TRUE(peer_->Subscribe(kReqTopic));
  }
  // The next request the peer sees, decoded.
  std::optional<ToskMessage> NextRequest() {
    // An empty result here means the peer yielded no message, and the test's ASSERT on the decoded
    // request then fails.
    auto m = peer_->Next();
    if (!m) return std::nullopt;
    return DecodedRecord(NewMessageFromBytes(m->payload));
  }
  std::unique_ptr<TestBroker> broker_;
  std::unique_ptr<MqttTransport> t_;
  std::unique_ptr<MqttProbe> peer_;
};

// The test subscribes bin_topic itself, so that the transport delivers a message with no record.
// Admit must refuse such a message because msg is null.
TEST_F(SyncClientITest, ReturnsTheMessageWhoseCoridIsTheRequestUid) {
  const std::string bin_topic = "pt:bin/mt:evt/rt:ad/rn:zw/ad:1";
  ASSERT_TRUE(t_->Subscribe(bin_topic));
  auto client = std::make_unique<SyncClient>(*t_);
  ToskMessage req = Request();
  auto call = std::async(std::launch::async, [&] {
    return client->SendReqRespTosk(kReqTopic, kRespTopic, req, seconds(5), true);
  });

  auto seen = NextRequest();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->uid, req.uid);
  EXPECT_EQ(seen->source, "vardel");
  EXPECT_EQ(seen->response_to_topic, kRespTopic);
  // While the call waits its response topic is subscribed.
  EXPECT_EQ(t_->Subscriptions().count(kRespTopic), 1u);
  // Ignored: another request's answer, and a message without a record.
  ASSERT_TRUE(peer_->Publish(kRespTopic, Answer("some-other-uid", "wrong")));
  // A pt:bin payload decodes to no record, so it reaches the client's filter with a null message.
  ASSERT_TRUE(peer_->Publish(bin_topic, "raw bytes"));
  ASSERT_TRUE(peer_->Publish(kRespTopic, Answer(req.uid, "right")));
  // By now the call is either already claimed or already removed from pending_, so Admit does not
  // take this second match and the result stays "right".
  ASSERT_TRUE(peer_->Publish(kRespTopic, Answer(req.uid, "too late")));

  ASSERT_EQ(call.wait_for(kWaitTimeout), std::future_status::ready);
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)->correlation_id, req.uid);
  EXPECT_EQ((*got)->GetStringValue().value(), "right");
  // The response topic stays subscribed for the next call, with the client's
  // one channel; the client takes both away when it goes.
  EXPECT_EQ(t_->Subscriptions(), (std::map<std::string, int>{{bin_topic, 1}, {kRespTopic, 1}}));
  EXPECT_EQ(t_->Channels().size(), 1u);
  // The destructor unsubscribes kRespTopic and unregisters the client's channel. It leaves the
  // test's bin_topic subscription alone.
  client.reset();
  EXPECT_EQ(t_->Subscriptions(), (std::map<std::string, int>{{bin_topic, 1}}));
  EXPECT_TRUE(t_->Channels().empty());
}

TEST_F(SyncClientITest, ConcurrentCallsEachGetTheirOwnAnswer) {
  SyncClient client(*t_);
  constexpr int kCalls = 3;
  std::vector<ToskMessage> reqs;
  std::vector<std::future<Result<std::shared_ptr<const ToskMessage>>>> calls;
  for (int i = 0; i < kCalls; ++i) reqs.push_back(Request());
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value, because the loop variable changes while the async calls are still
    // running.
    calls.push_back(std::async(std::launch::async, [&, i] {
      // Answers arrive under the transport's own subscription here.
      return client.SendReqRespTosk(kReqTopic, "", reqs[i], seconds(5), true);
    }));
  }
  // The response topic is empty, so no call subscribes. This subscription goes in before any
  // answer is published, since answers are only sent after all three requests have been seen.
  ASSERT_TRUE(t_->Subscribe(kRespTopic));
  std::vector<std::string> uids;
  for (int i = 0; i < kCalls; ++i) {
    auto seen = NextRequest();
    ASSERT_TRUE(seen);
    uids.push_back(seen->uid);
  }
  // Answering in reverse order means each call has to pick its answer by corid, not by the order
  // answers arrive.
  for (auto it = uids.rbegin(); it != uids.rend(); ++it) {
    ASSERT_TRUE(peer_->Publish(kRespTopic, Answer(*it, "for " + *it)));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ((*got)->GetStringValue().value(), "for " + reqs[i].uid);
  }
  EXPECT_EQ(t_->Channels().size(), 1u);
}

TEST_F(SyncClientITest, NoAnswerTimesOutAndCleansUp) {
  SyncClient client(*t_);
  log::ScopedCapture cap;
  auto start = std::chrono::steady_clock::now();
  auto got = client.SendReqRespTosk(kReqTopic, kRespTopic, Request(), milliseconds(200), true);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrRequestTimedOut));
  EXPECT_EQ(got.error().What(), "request timed out");
  // The deadline is now plus the full timeout, so a call with no answer cannot return before 200
  // ms.
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, Scaled(seconds(3)));
  // WaitSeconds prints 200 ms as 0.2.
  EXPECT_TRUE(cap.Captured().Has("<SyncClient> No response from queue for 0.2", log::Level::kInfo));
  EXPECT_TRUE(cap.Captured().Has("<SyncClient> Msg listener is started", log::Level::kDebug));
  // A time-out keeps both the response subscription and the channel for later calls.
  EXPECT_EQ(t_->Subscriptions().count(kRespTopic), 1u);
  EXPECT_EQ(t_->Channels().size(), 1u);
  // A late answer finds nobody and harms nothing.
  auto seen = NextRequest();
  ASSERT_TRUE(seen);
  // Once the call is gone, waiting_ is 0, so Admit refuses this answer without taking the lock.
  ASSERT_TRUE(peer_->Publish(kRespTopic, Answer(seen->uid, "late")));
}

// The transport is never started, so Subscribe fails with "not connected" and each case logs
// exactly one subscription error.
TEST(SyncClientNotConnectedTest, FailsAtOnceWhenTheRequestCannotBeSent) {
  auto t = NewTestTransport("tcp://127.0.0.1:1");  // never started
  ASSERT_TRUE(t);
  SyncClient client(*t);
  struct Case {
    bool auto_subscribe;
    const ErrorKind& want;
    bool publish_tried;
  } cases[] = {{true, kErrPublishingFailed, true}, {false, kErrSubscriptionFailed, false}};
  for (const Case& c : cases) {
    log::ScopedCapture cap;
    auto start = std::chrono::steady_clock::now();
    auto got =
        client.SendReqRespTosk(kReqTopic, kRespTopic, Request(), seconds(5), c.auto_subscribe);
    // Both failures happen at once, well inside the 5 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(seconds(1)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().What();
    EXPECT_EQ(cap.Captured().CountPrefix("<SyncClient> error subscribing to topic:"), 1u);
    EXPECT_EQ(cap.Captured().CountPrefix("<SyncClient> error publishing to topic:"),
              c.publish_tried ? 1u : 0u);
    // EnsureChannel registers at most once for the client's whole life, so the second case adds no
    // channel.
    EXPECT_LE(t->Channels().size(), 1u);
  }
  EXPECT_EQ(Error(kErrPublishingFailed).What(), "publishing failed");
  EXPECT_EQ(Error(kErrSubscriptionFailed).What(), "subscription failed");
}

class SyncClientFakeBrokerITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = FakeMqttBroker::Start();
    ASSERT_TRUE(b) << b.error().What();
    fake_ = std::move(*b);
  }
  void StartTransport(MqttTransportOptions opts = {}) {
    t_ = NewTestTransport(fake_->Uri(), std::move(opts));
    ASSERT_TRUE(t_ && StartSettled(*t_));
  }
  // Waits for the request the transport published and returns its uid.
  std::string RequestUid() {
    std::string uid;
    fake_->WaitUntil(
        [&](const FakeMqttBroker::View& v) {
          for (const auto& p : v.publishes) {
            if (p.topic != kReqTopic) continue;
            auto d = DecodedRecord(NewMessageFromBytes(p.payload));
            if (d) uid = d->uid;
          }
          return !uid.empty();
        },
        kWaitTimeout);
    return uid;
  }
  std::unique_ptr<FakeMqttBroker> fake_;
  std::unique_ptr<MqttTransport> t_;
};

TEST_F(SyncClientFakeBrokerITest, RefusedResponseSubscription) {
  fake_->RefuseTopic(kRespTopic);
  StartTransport();
  SyncClient client(*t_);

  // Without autoSubscribe the call ends at once and sends nothing.
  auto refused = client.SendReqRespTosk(kReqTopic, kRespTopic, Request(), seconds(5), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrSubscriptionFailed));
  // A refused subscription without auto_subscribe returns before the request is published.
  EXPECT_TRUE(fake_->Publishes().empty());

  // With it the request still goes out, and an answer that arrives anyway is taken.
  ToskMessage req = Request();
  auto call = std::async(std::launch::async, [&] {
    // EnsureSubscribed tries the refused topic again here. Because of auto_subscribe, the request
    // is still sent after that second failure.
    return client.SendReqRespTosk(kReqTopic, kRespTopic, req, seconds(5), true);
  });
  ASSERT_EQ(RequestUid(), req.uid);
  // The fake broker delivers on kRespTopic even though it refused the subscription, so the answer
  // arrives and is matched by corid.
  fake_->SendPublish(kRespTopic, Answer(req.uid, "anyway"));
  ASSERT_EQ(call.wait_for(kWaitTimeout), std::future_status::ready);
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)->GetStringValue().value(), "anyway");
}

TEST_F(SyncClientFakeBrokerITest, TheClientDoesNotHoldUpOtherConsumers) {
  MqttTransportOptions opts;
  // These are short bounds: receive_ch_timeout is the grace period before the transport would log
  // that a channel is not read, and subscribe_timeout bounds the destructor's unanswered
  // unsubscribe.
  opts.receive_ch_timeout = milliseconds(300);
  opts.subscribe_timeout = milliseconds(1500);
  StartTransport(opts);
  fake_->SetAckUnsubscribe(false);  // the client's clean-up waits the whole bound
  // The router channel has no filter, so it takes every received message, answers and flood alike.
  MessageCh router = NewMessageCh(100);
  t_->RegisterChannel("router", router, nullptr);
  auto client = std::make_unique<SyncClient>(*t_);
  log::ScopedCapture cap;

  ToskMessage req = Request();
  auto call = std::async(std::launch::async, [&] {
    return client->SendReqRespTosk(kReqTopic, kRespTopic, req, seconds(5), true);
  });
  ASSERT_EQ(RequestUid(), req.uid);
  fake_->SendPublish(kRespTopic, Answer(req.uid, "done"));
  // Traffic on the response topic goes on while the call ends, and after it.
  constexpr int kFlood = 30;
  // The flood messages have an empty corid and a non-empty type, so they answer no call. Admit
  // refuses them and the client's channel cannot fill up.
  for (int i = 0; i < kFlood; ++i) fake_->SendPublish(kRespTopic, Answer("", std::to_string(i)));
  int received = 0;
  auto start = std::chrono::steady_clock::now();
  while (received < kFlood + 1 && router->RecvFor(seconds(2))) ++received;
  // 31 = the one answer + 30 flood messages. All of them must reach the router within the bound,
  // which shows the dispatch never waited on the client.
  EXPECT_EQ(received, kFlood + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(milliseconds(3000)));
  EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Channel is not read for "), 0u);

  ASSERT_EQ(call.wait_for(kWaitTimeout), std::future_status::ready);
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)->GetStringValue().value(), "done");
  client.reset();
  // The destructor waits the whole subscribe_timeout for an acknowledgement that never comes, and
  // it logs the failure rather than throwing.
  EXPECT_TRUE(cap.Captured().Has(
      "<SyncClient> error unsubscribing from topic:unsubscribe timed out", log::Level::kError));
  EXPECT_EQ(t_->Channels(), std::vector<std::string>{"router"});
}

// Many calls at once and one after the other: one channel, one subscription
// of the response topic for all of them, and no thread of the client's own.
TEST_F(SyncClientFakeBrokerITest, CallsShareOneChannelAndOneSubscription) {
  StartTransport();
  SyncClient client(*t_);
  constexpr int kCalls = 16;
  for (int round = 0; round < 2; ++round) {
    // Measured per round, so the bound below covers only this round's sixteen async threads.
    const std::size_t threads_before = ThreadCount();
    std::vector<ToskMessage> reqs(kCalls, Request());
    // The vector copies a single Request, so every copy gets its own fresh uid here; otherwise all
    // sixteen calls would share one corid.
    for (ToskMessage& r : reqs) r.uid = NewUUID();
    std::vector<std::future<Result<std::shared_ptr<const ToskMessage>>>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        return client.SendReqRespTosk(kReqTopic, kRespTopic, reqs[i], seconds(5), true);
      }));
    }
    std::vector<std::string> uids;
    ASSERT_TRUE(fake_->WaitUntil(
        [&](const FakeMqttBroker::View& v) {
          uids.clear();
          for (const auto& p : v.publishes) {
            auto d = DecodedRecord(NewMessageFromBytes(p.payload));
            if (p.topic == kReqTopic && d) uids.push_back(d->uid);
          }
          // The fake broker's publishes pile up across rounds, so round 1 waits for 32 requests.
          return uids.size() == static_cast<std::size_t>(kCalls * (round + 1));
        },
        kWaitTimeout));
    // Every call is waiting now: the callers' threads and nothing more.
    EXPECT_LE(ThreadCount(), threads_before + kCalls);
    EXPECT_EQ(t_->Channels().size(), 1u);
    // Answered in the reverse order, with noise between the answers.
    for (int i = kCalls - 1; i >= 0; --i) {
      // The noise has an empty corid and a typed message, so it answers nothing between the real
      // answers.
      fake_->SendPublish(kRespTopic, Answer("", "noise"));
      fake_->SendPublish(kRespTopic, Answer(reqs[i].uid, "for " + reqs[i].uid));
    }
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_EQ(calls[i].wait_for(kWaitTimeout), std::future_status::ready);
      auto got = calls[i].get();
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ((*got)->GetStringValue().value(), "for " + reqs[i].uid);
    }
  }
  int response_subscribes = 0;
  for (const auto& request : fake_->Subscribes()) {
    for (const auto& [topic, qos] : request) response_subscribes += topic == kRespTopic;
  }
  // Across 2 × 16 calls, the response topic is subscribed exactly once.
  EXPECT_EQ(response_subscribes, 1);
  // The client is still alive at this point, so it has not unsubscribed yet.
  EXPECT_TRUE(fake_->Unsubscribes().empty());
}

// A message on the response topic with neither type nor service answers every
// call waiting on that topic; an answer that comes after its call gave up is
// dropped and answers no later call.
TEST_F(SyncClientFakeBrokerITest, UntypedAnswerAndLateAnswer) {
  StartTransport();
  SyncClient client(*t_);
  // This call times out after 50 ms. Its request is the only publish so far, so RequestUid returns
  // its uid, and the answer that follows finds no call waiting.
  auto late = client.SendReqRespTosk(kReqTopic, kRespTopic, Request(), milliseconds(50), true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrRequestTimedOut));
  fake_->SendPublish(kRespTopic, Answer(RequestUid(), "late"));

  // A default-built message with an empty type and service, so it matches by topic every call
  // waiting on kRespTopic.
  ToskMessage untyped;
  untyped.topic = kRespTopic;
  auto a = std::async(std::launch::async, [&] {
    return client.SendReqRespTosk(kReqTopic, kRespTopic, Request(), seconds(5), true);
  });
  auto b = std::async(std::launch::async, [&] {
    return client.SendReqRespTosk(kReqTopic, kRespTopic, Request(), seconds(5), true);
  });
  ASSERT_TRUE(fake_->WaitUntil(
      [&](const FakeMqttBroker::View& v) { return v.publishes.size() == 3; }, kWaitTimeout));
  // Admit claims both calls for this one message, and DeliverLocked hands the same record to each
  // of them.
  fake_->SendPublish(kRespTopic, untyped.SerializeToJson().value());
  for (auto* call : {&a, &b}) {
    ASSERT_EQ(call->wait_for(kWaitTimeout), std::future_status::ready);
    auto got = call->get();
    ASSERT_TRUE(got) << got.error().What();
    // The empty type shows that neither call received the late typed answer sent earlier.
    EXPECT_TRUE((*got)->type.empty());
    EXPECT_EQ((*got)->topic, kRespTopic);
  }
}

}  // namespace
}  // namespace tosk
