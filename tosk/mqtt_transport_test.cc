#include "tosk/mqtt_transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "testing/loopback_socket.h"
#include "testing/received.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace tosk {

// Drives the transport's hooks without a broker.
class MqttTransportPeer {
 public:
  // The MQTT client's receive hook.
  static void Receive(MqttTransport& t, const std::string& topic, std::string_view payload) {
    t.OnMessage(topic, payload);
  }
  // What the dispatch worker does with one received message.
  static void Dispatch(MqttTransport& t, const std::string& topic, std::string_view payload) {
    if (std::optional<Message> m = t.Decode(topic, payload)) t.fanout_.Deliver(*m);
  }
  static std::size_t Queued(MqttTransport& t) { return t.fanout_.Queued(); }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A port nothing listens on: bound (so nobody else takes it) but not listening.
using DeadPort = LoopbackSocket;

// A server on 127.0.0.1 that takes connections and answers nothing, or only
// the first packet of each (the CONNECT) with an accepting CONNACK: a broker
// that never answers, or one that never acknowledges a subscription.
class MuteServer {
 public:
  explicit MuteServer(bool accept_connect) : accept_connect_(accept_connect) {
    server_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~MuteServer() {
    server_.request_stop();
    server_.join();
    for (int c : conns_) ::close(c);
  }
  std::string Uri() const { return socket_.Uri(); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<pollfd> fds{{socket_.Fd(), POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        int c = ::accept(socket_.Fd(), nullptr, nullptr);
        if (c >= 0) conns_.push_back(c);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[512];
        if (::read(fds[i].fd, buf, sizeof(buf)) <= 0) continue;
        if (accept_connect_ && answered_.insert(fds[i].fd).second) {
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          (void)::write(fds[i].fd, connack, sizeof(connack));
        }
      }
    }
  }

  const bool accept_connect_;
  LoopbackSocket socket_{true};
  std::vector<int> conns_;  // the server thread's only
  std::set<int> answered_;
  std::jthread server_;
};

std::unique_ptr<MqttTransport> NewUnconnected(MqttTransportOptions opts = {}) {
  auto t = NewMqttTransport("tcp://127.0.0.1:1", "unit-test", "", "", std::move(opts));
  EXPECT_TRUE(t) << t.error().What();
  return std::move(*t);
}

std::string Json(const std::string& type, const std::string& service,
                 const std::string& corid = "") {
  ToskMessage m = NewStringMessage(type, service, "x", std::nullopt, std::nullopt, nullptr);
  m.correlation_id = corid;
  return m.SerializeToJson().value();
}

TEST(MqttTransportTest, RefusesAMalformedServerUri) {
  auto t = NewMqttTransport("nope://host", "id", "", "");
  EXPECT_FALSE(t);
}

TEST(MqttTransportTest, AddsTheGlobalPrefix) {
  struct Case {
    std::string prefix, topic, want;
  } cases[] = {
      {"", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1"},
      {"site7", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1"},
      {"site7", "/rt:dev/rn:zw/ad:1", "site7/rt:dev/rn:zw/ad:1"},
      {"", "/rt:dev", "/rt:dev"},
      {"  ", "a/b", "a/b"},  // a blank prefix is none
  };
  for (const Case& c : cases) {
    auto t = NewUnconnected({.global_topic_prefix = c.prefix});
    EXPECT_EQ(t->AddGlobalPrefixToTopic(c.topic), c.want) << c.prefix << " " << c.topic;
  }
}

TEST(MqttTransportTest, RefusesToPublishToEmptyOrWildcardTopics) {
  auto t = NewUnconnected({.default_source = "vardel"});
  ToskMessage msg = NewNullMessage("evt.x.y", "s", std::nullopt, std::nullopt, nullptr);
  for (const std::string topic : {"", "a/+/b", "#", "pt:j1/mt:evt/rt:ad/rn:zw/ad:+", "a/b#"}) {
    auto st = t->PublishToTopic(topic, msg);
    ASSERT_FALSE(st) << topic;
    EXPECT_EQ(st.error().What(),
              fmt::format("mqtt transport: cannot publish to topic \"{}\"", topic));
  }
  // An address with a wildcard field, or of an unknown resource type (no topic).
  Address wild{
      .msg_type = "evt", .resource_type = "ad", .resource_name = "+", .resource_address = "1"};
  EXPECT_FALSE(t->Publish(wild, msg));
  Address none{.msg_type = "evt", .resource_type = "thing"};
  EXPECT_FALSE(t->Publish(none, msg));
  // Neither the message nor the address is changed by a publication.
  EXPECT_EQ(msg.source, "");
  EXPECT_EQ(wild.payload_type, "");
}

TEST(MqttTransportTest, RefusesTopicsMqttCannotCarryWithoutAskingTheClient) {
  auto t = NewUnconnected();
  ToskMessage msg = NewNullMessage("evt.x.y", "s", std::nullopt, std::nullopt, nullptr);
  const std::string long_topic = "pt:j1/mt:rsp/rt:app/rn:x/ad:" + std::string(70000, 'a');
  struct Case {
    std::string topic, problem;
  } cases[] = {
      {long_topic, "is longer than 65535 bytes"},
      {"pt:j1/mt:rsp/rt:app/rn:x/ad:\x01", "contains U+0001"},
      {"pt:j1/mt:rsp/rt:app/rn:K\xfc"
       "che/ad:1",
       "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Refused before the client is asked (which would say "Disconnected").
    auto pub = t->PublishToTopic(c.topic, msg);
    ASSERT_FALSE(pub);
    EXPECT_THAT(pub.error().What(),
                ::testing::StartsWith("mqtt transport: cannot publish to topic \""));
    EXPECT_THAT(pub.error().What(), ::testing::EndsWith(c.problem));
    EXPECT_LT(pub.error().What().size(), 400u);  // the error does not carry the whole topic
    auto sub = t->Subscribe(c.topic);
    ASSERT_FALSE(sub);
    EXPECT_THAT(sub.error().What(), ::testing::EndsWith(c.problem));
    auto unsub = t->Unsubscribe(c.topic);
    ASSERT_FALSE(unsub);
    EXPECT_THAT(unsub.error().What(), ::testing::EndsWith(c.problem));
  }
  // A reply address built from a peer's oversized "resp_to".
  Address addr{.msg_type = "rsp",
               .resource_type = "app",
               .resource_name = "x",
               .resource_address = std::string(70000, 'b')};
  auto pub = t->Publish(addr, msg);
  ASSERT_FALSE(pub);
  EXPECT_THAT(pub.error().What(), ::testing::EndsWith("is longer than 65535 bytes"));
  EXPECT_TRUE(t->Subscriptions().empty());
}

TEST(MqttTransportTest, RefusesConnectStringsLongerThanSixteenBitsCanCount) {
  const std::string huge(65536, 'x');
  EXPECT_EQ(NewMqttTransport("tcp://127.0.0.1:1", huge, "", "").error().What(),
            "mqtt transport: client id is longer than 65535 bytes");
  EXPECT_EQ(NewMqttTransport("tcp://127.0.0.1:1", "id", huge, "").error().What(),
            "mqtt transport: user name is longer than 65535 bytes");
  EXPECT_EQ(NewMqttTransport("tcp://127.0.0.1:1", "id", "u", huge).error().What(),
            "mqtt transport: password is longer than 65535 bytes");
  EXPECT_TRUE(NewMqttTransport("tcp://127.0.0.1:1", "id", std::string(65535, 'u'), ""));
  // Without a clean session the broker keeps the session under the client id.
  EXPECT_EQ(
      NewMqttTransport("tcp://127.0.0.1:1", "", "", "", {.clean_session = false}).error().What(),
      "mqtt transport: a client id is needed without a clean session");
  EXPECT_TRUE(NewMqttTransport("tcp://127.0.0.1:1", "id", "", "", {.clean_session = false}));
}

TEST(MqttTransportTest, PublishFailsWhenTheClientCannotSend) {
  auto t = NewUnconnected();
  ToskMessage msg = NewNullMessage("evt.x.y", "s", std::nullopt, std::nullopt, nullptr);
  msg.source = "other";
  Address addr{
      .msg_type = "evt", .resource_type = "app", .resource_name = "a", .resource_address = "1"};
  EXPECT_FALSE(t->Publish(addr, msg));
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:a/ad:1", msg));
  EXPECT_EQ(msg.source, "other");  // a set source is kept
  // Subscribing needs a connection too; a blank topic needs nothing.
  auto sub = t->Subscribe("a/b");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().What(), "mqtt transport: not connected");
  EXPECT_TRUE(t->Subscribe("  "));
  EXPECT_TRUE(t->Subscriptions().empty());
}

TEST(MqttTransportTest, RefusesInvalidSubscriptionFiltersWithoutAskingTheBroker) {
  auto t = NewUnconnected();
  for (const std::string bad :
       {"pt:j1/mt:+/rt:app/rn:vardel/ad:1", "a/#/b", "a/b#", "a+/b", "#/"}) {
    log::ScopedCapture cap;
    auto st = t->Subscribe(bad);
    ASSERT_FALSE(st) << bad;
    std::string want = fmt::format("mqtt transport: invalid subscription topic \"{}\"", bad);
    EXPECT_EQ(st.error().What(), want);
    EXPECT_TRUE(cap.Captured().Has("<MqttAd> Can't subscribe. Error :" + want, log::Level::kError));
    EXPECT_EQ(t->Unsubscribe(bad).error().What(), want);
  }
  // Valid filters get as far as the client (which is not connected).
  for (const std::string good : {"pt:j1/+/rt:app/rn:vardel/ad:1", "#", "a/+", "+/+/#", "a//b"}) {
    EXPECT_EQ(t->Subscribe(good).error().What(), "mqtt transport: not connected") << good;
  }
}

TEST(MqttTransportTest, StartGivesUpAfterTheBoundedAttemptsWithGrowingSleeps) {
  DeadPort dead;
  for (int retry_count : {10, 3}) {
    std::vector<seconds> slept;
    MqttTransportOptions opts;
    opts.start_fail_retry_count = retry_count;
    opts.sleep = [&](seconds d) { slept.push_back(d); };
    auto t = NewMqttTransport(dead.Uri(), "unit-start", "", "", opts);
    ASSERT_TRUE(t);
    log::ScopedCapture cap;
    auto st = (*t)->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "mqtt transport: Connection refused");
    std::vector<seconds> want;
    for (int n = 1; n < retry_count; ++n) want.push_back(seconds(n * n));
    EXPECT_EQ(slept, want);
    EXPECT_TRUE(cap.Captured().Has("<MqttAd> Connecting to MQTT broker ", log::Level::kInfo));
    EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Connection failed , retrying after "),
              static_cast<std::size_t>(retry_count - 1));
    EXPECT_TRUE(
        cap.Captured().Has(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ",
                                       (retry_count - 1) * (retry_count - 1)),
                           log::Level::kInfo));
    EXPECT_FALSE((*t)->IsConnected());
    (*t)->Stop();  // not running: nothing to do
  }
}

// A stop request ends Start at once, in a retry sleep (connection refused)
// as in an attempt that the server never answers (connect time-out 30 s);
// the transport is then not running.
TEST(MqttTransportTest, StopRequestEndsStartInItsSleepsAndAttempts) {
  DeadPort dead;
  MuteServer mute(false);
  struct Case {
    const char* name;
    std::string uri;
    milliseconds request_after;  // negative: before Start
  } cases[] = {
      {"before the start", dead.Uri(), milliseconds(-1)},
      {"in the first retry sleep (1 s)", dead.Uri(), milliseconds(300)},
      {"in the second retry sleep (4 s)", dead.Uri(), milliseconds(2000)},
      {"in an unanswered attempt", mute.Uri(), milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewMqttTransport(c.uri, "unit-cancel", "", "");
    ASSERT_TRUE(t);
    std::stop_source stop;
    std::chrono::steady_clock::time_point requested_at;
    std::jthread requester;
    if (c.request_after < milliseconds(0)) {
      requested_at = std::chrono::steady_clock::now();
      stop.request_stop();
    } else {
      requester = std::jthread([&] {
        std::this_thread::sleep_for(c.request_after);
        requested_at = std::chrono::steady_clock::now();
        stop.request_stop();
      });
    }
    auto st = (*t)->Start(stop.get_token());
    const auto returned_at = std::chrono::steady_clock::now();
    if (requester.joinable()) requester.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrStartCancelled)) << st.error().What();
    EXPECT_LT(returned_at - requested_at, Scaled(milliseconds(500)));
    EXPECT_FALSE((*t)->IsConnected());
    (*t)->Stop();  // not running: nothing to do
  }
}

// Stop from another thread ends a subscription that waits for an
// acknowledgement the broker never sends (the application's way to abandon
// its start).
TEST(MqttTransportTest, StopEndsASubscriptionAwaitingItsAcknowledgement) {
  MuteServer broker(true);
  auto t = NewMqttTransport(broker.Uri(), "unit-mute", "", "");
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Start());
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stopped_at = std::chrono::steady_clock::now();
    (*t)->Stop();
  });
  auto st = (*t)->Subscribe("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1");  // waits up to 20 s
  const auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_FALSE(st);
  EXPECT_LT(returned_at - stopped_at, Scaled(milliseconds(1000)));
  EXPECT_TRUE((*t)->Subscriptions().empty());
}

TEST(MqttTransportTest, DecodesByPayloadTypeAndStripsThePrefix) {
  MsgCompressor gz;
  const std::string json = Json("evt.a.b", "zw", "c1");
  struct Case {
    const char* name;
    std::string prefix, topic, payload;
    bool delivered;
    std::string want_topic;
    bool want_record;
    std::string want_type;  // of the record
    std::string want_raw;
  } cases[] = {
      {"j1", "", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1", json, true, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1", true,
       "evt.a.b", ""},
      {"j1 not json", "", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "not json", true,
       "pt:j1/mt:evt/rt:ad/rn:zw/ad:1", true, "", ""},
      {"j1c1", "", "pt:j1c1/mt:evt/rt:ad/rn:zw/ad:1", gz.CompressBinMsg(json).value(), true,
       "pt:j1c1/mt:evt/rt:ad/rn:zw/ad:1", true, "evt.a.b", ""},
      {"j1c1 not gzip", "", "pt:j1c1/mt:evt/rt:ad/rn:zw/ad:1", json, true,
       "pt:j1c1/mt:evt/rt:ad/rn:zw/ad:1", false, "", ""},
      {"binary", "", "pt:bin/mt:evt/rt:ad/rn:zw/ad:1", std::string("\x00\x01\xff", 3), true,
       "pt:bin/mt:evt/rt:ad/rn:zw/ad:1", false, "", std::string("\x00\x01\xff", 3)},
      {"prefix stripped", "site7", "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", json, true,
       "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", true, "evt.a.b", ""},
      {"bare wildcard level", "", "pt:j1/mt:evt/+/rn:zw", json, false, "", false, "", ""},
  };
  for (const Case& c : cases) {
    auto t = NewUnconnected({.global_topic_prefix = c.prefix});
    MessageCh ch = NewMessageCh(10);
    t->RegisterChannel("main", ch, nullptr);
    log::ScopedCapture cap;
    MqttTransportPeer::Dispatch(*t, c.topic, c.payload);
    auto got = Drain(ch);
    if (!c.delivered) {
      EXPECT_TRUE(got.empty()) << c.name;
      EXPECT_TRUE(cap.Captured().Has(
          "<MqttAd> Error processing address :Incorrectly formatted address", log::Level::kError))
          << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].topic, c.want_topic) << c.name;
    ASSERT_TRUE(got[0].addr) << c.name;
    EXPECT_EQ(got[0].addr->resource_name,
              c.topic.find("vardel") != std::string::npos ? "vardel" : "zw");
    EXPECT_EQ(got[0].payload != nullptr, c.want_record) << c.name;
    if (got[0].payload) {
      EXPECT_EQ(got[0].payload->type, c.want_type) << c.name;
    }
    EXPECT_EQ(got[0].raw_payload, c.want_raw) << c.name;
  }
}

// The transport hands what it receives to its fan-out, which the fan-out's
// own tests cover; here only that the two are joined: a received message
// reaches a registered channel, and a full one gets it through the queue.
TEST(MqttTransportTest, ReceivedMessagesGoThroughTheFanout) {
  auto t = NewUnconnected();  // not started: nothing takes from the queue
  MessageCh ch = NewMessageCh(1);
  t->RegisterChannel("main", ch, nullptr);
  EXPECT_EQ(t->Channels(), std::vector<std::string>{"main"});
  MqttTransportPeer::Receive(*t, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Json("evt.a", "zw"));
  MqttTransportPeer::Receive(*t, "pt:j1/mt:evt/rt:ad/rn:zw/ad:2", Json("evt.a", "zw"));
  auto got = Drain(ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(MqttTransportPeer::Queued(*t), 1u);
  t->UnregisterChannel("main");
  EXPECT_TRUE(t->Channels().empty());
}

}  // namespace
}  // namespace tosk
