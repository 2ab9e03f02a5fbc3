#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <iostream>
#include <thread>

#include "testing/broker.h"
#include "testing/fake_mqtt_broker.h"
#include "testing/mqtt_probe.h"
#include "testing/test_transport.h"
#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/mqtt_transport.h"

namespace tosk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
const std::string kEvtTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The captured log, for failure messages.
std::string Dump(log::ScopedCapture& cap) {
  std::string out;
  for (const auto& r : cap.Captured().Records()) out += log::FormatText(r, false) + "\n";
  return out;
}

// Starts the transport and waits until it has also handled its first
// connection (the re-subscription step), so that tests begin settled.
std::unique_ptr<MqttTransport> Started(const std::string& uri, MqttTransportOptions opts = {}) {
  auto t = NewTestTransport(uri, std::move(opts));
  if (!t) return nullptr;
  EXPECT_TRUE(StartSettled(*t));
  return t;
}

Address EvtAddress(std::string payload_type = "") {
  return Address{.payload_type = std::move(payload_type),
                 .msg_type = "evt",
                 .resource_type = "app",
                 .resource_name = "vardel",
                 .resource_address = "1"};
}

ToskMessage Report(std::string value = "on") {
  return NewStringMessage("evt.test.report", "vardel", std::move(value), Props{{"k", "v"}},
                          std::nullopt, nullptr);
}

class MqttTransportITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = TestBroker::Start();
    ASSERT_TRUE(b) << b.error().What();
    broker_ = std::move(*b);
  }
  std::unique_ptr<MqttProbe> Probe(const std::string& subscribe_to = "") {
    auto p = MqttProbe::Connect(broker_->Uri(), TestClientId());
    EXPECT_TRUE(p) << p.error().What();
    if (!p) return nullptr;
    if (!subscribe_to.empty()) {
      EXPECT_TRUE((*p)->Subscribe(subscribe_to));
    }
    return std::move(*p);
  }
  void TearDown() override {
    if (HasFailure() && broker_) std::cerr << "broker log:\n" << broker_->LogText();
  }
  std::unique_ptr<TestBroker> broker_;
};

TEST_F(MqttTransportITest, FixtureCarriesExactBytesAndRestartsOnTheSamePort) {
  auto sub = Probe("t/#");
  auto pub = Probe();
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(pub->Publish("t/1", bytes));
  auto m = sub->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "t/1");
  EXPECT_EQ(m->payload, bytes);

  int port = broker_->Port();
  ASSERT_TRUE(broker_->Restart());
  EXPECT_EQ(broker_->Port(), port);
  EXPECT_TRUE(broker_->Running());
  EXPECT_TRUE(Probe("t/#"));
}

TEST_F(MqttTransportITest, PublishesExactJsonWithTheDefaultSourceAndDeliversReceivedMessages) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t && t->IsConnected());
  auto probe = Probe("pt:j1/#");

  // Publish to an address: the default src and payload type "j1" on the wire,
  // exact JSON; the caller's message and address stay as they were.
  const ToskMessage own = Report();
  const std::string own_json = own.SerializeToJson().value();
  const Address addr = EvtAddress();
  ASSERT_TRUE(t->Publish(addr, own));
  EXPECT_EQ(addr, EvtAddress());
  EXPECT_EQ(own.source, "");
  EXPECT_EQ(own.SerializeToJson().value(), own_json);
  auto m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, kEvtTopic);
  ToskMessage sent = own;
  sent.source = "vardel";
  EXPECT_EQ(m->payload, sent.SerializeToJson().value());
  EXPECT_NE(m->payload.find(R"("src":"vardel")"), std::string::npos) << m->payload;

  // The same through PublishToTopic, message unchanged.
  ASSERT_TRUE(t->PublishToTopic(kEvtTopic, own));
  EXPECT_EQ(own.source, "");
  m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, sent.SerializeToJson().value());

  // A message with its own source keeps it.
  ToskMessage foreign = Report();
  foreign.source = "other";
  ASSERT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:vardel/ad:2", foreign));
  m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "pt:j1/mt:evt/rt:app/rn:vardel/ad:2");
  EXPECT_EQ(m->payload, foreign.SerializeToJson().value());
  EXPECT_EQ(foreign.source, "other");

  // Reception: a subscribed topic reaches a plain channel decoded.
  MessageCh ch = NewMessageCh(10);
  t->RegisterChannel("main", ch, nullptr);
  ASSERT_TRUE(t->Subscribe("pt:j1/+/rt:app/rn:vardel/ad:1"));
  EXPECT_EQ(t->Subscriptions(), (std::map<std::string, int>{{"pt:j1/+/rt:app/rn:vardel/ad:1", 1}}));
  const std::string request =
      R"({"type":"cmd.device_status.get_report","serv":"vardel","val_t":"null","val":null,)"
      R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"2024-05-01T12:00:00Z",)"
      R"("uid":"u-1","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1"})";
  ASSERT_TRUE(probe->Publish(kCmdTopic, request));
  auto got = ch->RecvFor(kWaitTimeout);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, kCmdTopic);
  EXPECT_EQ(got->addr->msg_type, "cmd");
  ASSERT_TRUE(got->payload);
  EXPECT_EQ(got->payload->type, "cmd.device_status.get_report");
  EXPECT_EQ(got->payload->uid, "u-1");
  EXPECT_EQ(got->payload->response_to_topic, "pt:j1/mt:rsp/rt:app/rn:x/ad:1");
  EXPECT_TRUE(got->raw_payload.empty());

  ASSERT_TRUE(t->Unsubscribe("pt:j1/+/rt:app/rn:vardel/ad:1"));
  EXPECT_TRUE(t->Subscriptions().empty());
  ASSERT_TRUE(probe->Publish(kCmdTopic, request));
  EXPECT_FALSE(ch->RecvFor(milliseconds(200)));
  t->Stop();
  EXPECT_FALSE(t->IsConnected());
}

TEST_F(MqttTransportITest, GlobalPrefixIsAddedOnTheWayOutAndRemovedOnTheWayIn) {
  auto t = Started(broker_->Uri(), {.global_topic_prefix = "site7"});
  ASSERT_TRUE(t);
  auto probe = Probe("site7/#");
  MessageCh ch = NewMessageCh(10);
  t->RegisterChannel("main", ch, nullptr);

  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  EXPECT_EQ(t->Subscriptions(), (std::map<std::string, int>{{"site7/" + kCmdTopic, 1}}));
  ASSERT_TRUE(probe->Publish("site7/" + kCmdTopic, Report().SerializeToJson().value()));
  auto got = ch->RecvFor(kWaitTimeout);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, kCmdTopic);
  EXPECT_EQ(got->addr->global_prefix, "");
  ASSERT_TRUE(got->payload);
  EXPECT_EQ(got->payload->type, "evt.test.report");

  while (probe->Next(milliseconds(50))) {
  }
  ToskMessage msg = Report();
  Address addr = EvtAddress();
  ASSERT_TRUE(t->Publish(addr, msg));
  auto m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "site7/" + kEvtTopic);
  ASSERT_TRUE(t->PublishToTopic("/rt:x/ad:1", msg));  // a leading slash joins directly
  m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "site7/rt:x/ad:1");
}

TEST_F(MqttTransportITest, CompressedPayloadsBothWays) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  auto probe = Probe("pt:j1c1/#");
  MsgCompressor gz;

  ToskMessage a = Report("first");
  Address addr = EvtAddress("j1c1");
  ASSERT_TRUE(t->Publish(addr, a));
  ToskMessage b = Report("second");
  ASSERT_TRUE(t->PublishToTopic("pt:j1c1/mt:evt/rt:app/rn:vardel/ad:1", b));
  for (const ToskMessage* sent : {&a, &b}) {
    auto m = probe->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "pt:j1c1/mt:evt/rt:app/rn:vardel/ad:1");
    ASSERT_GE(m->payload.size(), 2u);
    EXPECT_EQ(m->payload.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gz.DecompressBinMsg(m->payload).value(), sent->SerializeToJson("vardel").value());
  }

  MessageCh ch = NewMessageCh(10);
  t->RegisterChannel("main", ch, nullptr);
  ASSERT_TRUE(t->Subscribe("pt:j1c1/mt:cmd/rt:app/rn:vardel/ad:1"));
  ToskMessage in = Report("inbound");
  ASSERT_TRUE(
      probe->Publish("pt:j1c1/mt:cmd/rt:app/rn:vardel/ad:1", gz.CompressToskMsg(in).value()));
  auto got = ch->RecvFor(kWaitTimeout);
  ASSERT_TRUE(got && got->payload);
  EXPECT_EQ(got->payload->uid, in.uid);
  EXPECT_EQ(got->payload->GetStringValue().value(), "inbound");
}

TEST_F(MqttTransportITest, AChannelNeverReadDelaysButDoesNotStopTheOthers) {
  MqttTransportOptions opts;
  opts.receive_ch_timeout = milliseconds(50);
  auto t = Started(broker_->Uri(), opts);
  ASSERT_TRUE(t);
  MessageCh stuck = NewMessageCh(1);
  MessageCh live = NewMessageCh(10);
  t->RegisterChannel("stuck", stuck, nullptr);
  t->RegisterChannel("live", live, nullptr);
  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  log::ScopedCapture cap;
  auto probe = Probe();
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    ToskMessage m = Report(std::to_string(i));
    sent.push_back(m.uid);
    ASSERT_TRUE(probe->Publish(kCmdTopic, m.SerializeToJson().value()));
  }
  for (const std::string& uid : sent) {
    auto got = live->RecvFor(kWaitTimeout);
    ASSERT_TRUE(got && got->payload);
    EXPECT_EQ(got->payload->uid, uid);  // in arrival order
  }
  // The first message filled the stuck queue; each later one waited and was lost there.
  EXPECT_TRUE(WaitUntil(
      [&] { return cap.Captured().CountPrefix("<MqttAd> Channel is not read for ") == 4; }));
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Channel is not read for 0.05", log::Level::kInfo));
  EXPECT_EQ(stuck->Size(), 1u);
}

// A liveness check sees the dispatch worker held by a consumer that does not
// read, from the moment it takes the message until it gives up or delivers.
TEST_F(MqttTransportITest, DispatchBusySinceCoversTheWaitForAFullChannel) {
  MqttTransportOptions opts;
  opts.receive_ch_timeout = seconds(5);
  auto t = Started(broker_->Uri(), opts);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->DispatchBusySince(), std::nullopt);
  MessageCh full = NewMessageCh(1);
  t->RegisterChannel("full", full, nullptr);
  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  auto probe = Probe();
  ASSERT_TRUE(probe->Publish(kCmdTopic, Report("1").SerializeToJson().value()));
  ASSERT_TRUE(WaitUntil([&] { return full->Size() == 1u; }));
  EXPECT_EQ(t->DispatchBusySince(), std::nullopt);  // handed over without the worker

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(probe->Publish(kCmdTopic, Report("2").SerializeToJson().value()));
  ASSERT_TRUE(WaitUntil([&] { return t->DispatchBusySince().has_value(); }));
  const auto since = *t->DispatchBusySince();
  EXPECT_GE(since, before);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(t->DispatchBusySince(), since);  // the same message, still held

  ASSERT_TRUE(full->RecvFor(kWaitTimeout));  // room: the waiting message goes in
  EXPECT_TRUE(WaitUntil([&] { return !t->DispatchBusySince().has_value(); }));
  EXPECT_TRUE(full->RecvFor(kWaitTimeout));
  t->Stop();
}

// The TCP_NODELAY setting of every socket of this process connected to `port`
// on 127.0.0.1.
std::vector<int> NoDelayOfConnectionsTo(int port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    int on = -1;
    len = sizeof(on);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) out.push_back(on);
  }
  ::closedir(dir);
  return out;
}

// A reply written right after an acknowledgement is not held back until the
// broker acknowledges the earlier packet (about 40 ms a request with Nagle on).
TEST_F(MqttTransportITest, TheBrokerConnectionHasNagleOff) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  EXPECT_EQ(NoDelayOfConnectionsTo(broker_->Port()), std::vector<int>{1});
}

TEST_F(MqttTransportITest, ReceiveQueueFullDropsWithAWarning) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  // A consumer that does not read: the first message waits for it in the
  // dispatch worker, and every later one waits in the queue behind it.
  MessageCh stuck = NewMessageCh(0);
  MessageCh ch = NewMessageCh(200);
  t->RegisterChannel("a_stuck", stuck, nullptr);
  t->RegisterChannel("b_live", ch, nullptr);
  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  auto probe = Probe();
  log::ScopedCapture cap;
  ASSERT_TRUE(probe->Publish(kCmdTopic, "{}"));
  ASSERT_TRUE(ch->RecvFor(kWaitTimeout));  // the live consumer got the first one at once
  // The dispatch worker holds the stuck consumer's copy out of the queue.
  ASSERT_TRUE(WaitUntil([&] { return t->DispatchBusySince().has_value(); }));
  // 100 more fit in the queue, the 5 after them are dropped.
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(probe->Publish(kCmdTopic, "{}"));
  EXPECT_TRUE(WaitUntil(
      [&] { return cap.Captured().CountPrefix("<MqttAd> Main message queue is full") >= 5; }));
  std::size_t to_stuck = 0;
  while (stuck->RecvFor(milliseconds(300))) ++to_stuck;
  std::size_t delivered = 1;
  while (ch->RecvFor(milliseconds(300))) ++delivered;
  EXPECT_EQ(to_stuck, 101u);
  EXPECT_EQ(delivered, 101u);
  EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Main message queue is full"), 5u);
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Main message queue is full", log::Level::kWarn));
}

// Messages reach a consumer that keeps up without waiting behind a slow one,
// and each consumer sees them in the order they arrived.
TEST_F(MqttTransportITest, KeepsArrivalOrderForEveryConsumerWhenOneFallsBehind) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  MessageCh slow = NewMessageCh(2);
  MessageCh fast = NewMessageCh(500);
  t->RegisterChannel("slow", slow, nullptr);
  t->RegisterChannel("fast", fast, nullptr);
  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  auto probe = Probe();
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(probe->Publish(kCmdTopic, Report(std::to_string(i)).SerializeToJson().value()));
  }
  auto values = [](const MessageCh& c, int n) {
    std::vector<std::string> got;
    while (static_cast<int>(got.size()) < n) {
      auto m = c->RecvFor(kWaitTimeout);
      if (!m) break;
      got.push_back(m->payload ? m->payload->GetStringValue().value_or("?") : "?");
      std::this_thread::sleep_for(milliseconds(2));
    }
    return got;
  };
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(values(slow, kCount), want);
  EXPECT_EQ(values(fast, kCount), want);
}

TEST_F(MqttTransportITest, StartSucceedsWhenTheBrokerAcceptsTheThirdAttempt) {
  broker_->Stop();
  std::vector<seconds> slept;
  MqttTransportOptions opts;
  opts.sleep = [&](seconds d) {
    slept.push_back(d);
    if (slept.size() == 2) {
      EXPECT_TRUE(broker_->Restart());
    }
  };
  auto t = NewTestTransport(broker_->Uri(), opts);
  ASSERT_TRUE(t);
  log::ScopedCapture cap;
  ASSERT_TRUE(t->Start());
  EXPECT_EQ(slept, (std::vector<seconds>{seconds(1), seconds(4)}));
  EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Connection failed , retrying after "), 2u);
  EXPECT_TRUE(t->IsConnected());
  EXPECT_TRUE(WaitUntil(
      [&] { return cap.Captured().Has("<MqttAd> Connection established with MQTT broker ."); }));
  // Working, and connected once only: the failed attempts left no client retrying.
  MessageCh ch = NewMessageCh(10);
  t->RegisterChannel("main", ch, nullptr);
  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  auto probe = Probe();
  ASSERT_TRUE(probe->Publish(kCmdTopic, "{}"));
  EXPECT_TRUE(ch->RecvFor(kWaitTimeout));
}

TEST_F(MqttTransportITest, AFailedStartLeavesNoClientRetryingInTheBackground) {
  broker_->Stop();
  MqttTransportOptions opts;
  opts.start_fail_retry_count = 2;  // one attempt
  opts.sleep = [](seconds) {};
  const std::string id = TestClientId();
  auto t = NewTestTransport(broker_->Uri(), opts, id);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->Start());
  ASSERT_TRUE(broker_->Restart());
  // The client's own retry would come after 1 s and then 2 s.
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(broker_->LogText().find(id), std::string::npos) << broker_->LogText();
}

TEST_F(MqttTransportITest, ReconnectsAfterABrokerRestartAndRestoresEverySubscription) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  MessageCh ch = NewMessageCh(50);
  t->RegisterChannel("main", ch, nullptr);
  const std::string other = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
  ASSERT_TRUE(t->Subscribe(kCmdTopic));
  ASSERT_TRUE(t->Subscribe(other));
  log::ScopedCapture cap;

  broker_->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    return cap.Captured().CountPrefix("<MqttAd> Connection lost with MQTT broker . Error : ") == 1;
  }));
  // Published while the client reconnects: kept and sent once it is back.
  ToskMessage during = Report("during");
  Address addr = EvtAddress();
  auto during_st = t->Publish(addr, during);
  EXPECT_TRUE(during_st) << during_st.error().What();

  ASSERT_TRUE(broker_->Restart());
  auto probe = Probe(kEvtTopic);
  ASSERT_TRUE(WaitUntil(
      [&] { return cap.Captured().Has("<MqttAd> Connection established with MQTT broker ."); },
      seconds(10)));
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(t->Subscriptions().size(), 2u);

  auto m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, during.SerializeToJson("vardel").value());

  // Both subscriptions are back (the re-subscription may still be in flight).
  for (const std::string& topic : {kCmdTopic, other}) {
    std::optional<Message> got;
    ASSERT_TRUE(WaitUntil([&] {
      EXPECT_TRUE(probe->Publish(topic, Report(topic).SerializeToJson().value()));
      got = ch->RecvFor(milliseconds(100));
      return got.has_value();
    })) << topic;
    EXPECT_EQ(got->topic, topic);
  }
  EXPECT_EQ(cap.Captured().CountPrefix("Can't subscribe. Error :"), 0u);
}

// Publishers that keep trying while the client reconnects must never get a
// publication onto the new socket ahead of CONNECT: the broker drops such a
// connection as a protocol error, and the client would stay away for good.
TEST_F(MqttTransportITest, PublishersBusyDuringReconnectionDoNotSpoilTheNewConnection) {
  MqttTransportOptions opts;
  opts.sub_qos = 0;
  opts.pub_qos = 0;
  opts.min_reconnect_interval = seconds(1);
  opts.max_reconnect_interval = seconds(1);
  const std::string id = TestClientId();
  auto made = NewMqttTransport(broker_->Uri(), id, "", "", opts);
  ASSERT_TRUE(made) << made.error().What();
  auto& t = *made;
  ASSERT_TRUE(t->Start());
  std::vector<std::jthread> publishers;
  for (int i = 0; i < 2; ++i) {
    publishers.emplace_back([&](std::stop_token done) {
      while (!done.stop_requested()) {
        ToskMessage m = Report();
        (void)t->PublishToTopic(kEvtTopic, m);
      }
    });
  }
  for (int restart = 0; restart < 3; ++restart) {
    ASSERT_TRUE(broker_->Restart());
    // The broker's log (kept across its runs) names each connection of ours.
    ASSERT_TRUE(WaitUntil(
        [&] { return Occurrences(broker_->LogText(), " as " + id) > restart + 1; }, seconds(3)))
        << "restart " << restart;
  }
  publishers.clear();
  EXPECT_EQ(broker_->LogText().find("protocol error"), std::string::npos);
  t->Stop();
}

TEST_F(MqttTransportITest, WildcardMisuseIsRefusedAndTheConnectionSurvives) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  auto probe = Probe("pt:j1/#");
  ToskMessage msg = Report();
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:ad/rn:+/ad:1", msg));
  EXPECT_FALSE(t->PublishToTopic("pt:j1/#", msg));
  EXPECT_FALSE(t->Subscribe("pt:j1/mt:+/rt:app/rn:vardel/ad:1"));
  ASSERT_TRUE(t->PublishToTopic(kEvtTopic, msg));
  auto m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, kEvtTopic);
  EXPECT_FALSE(probe->Next(milliseconds(100)));
  EXPECT_TRUE(t->IsConnected());
}

TEST_F(MqttTransportITest, TopicsTheWireCannotCarryAreRefusedAndNothingElseArrives) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  auto probe = Probe("#");
  ToskMessage msg = Report();
  // A 16-bit length would wrap: the broker would read a cut topic and take
  // the rest of it for the payload.
  Address long_reply = EvtAddress();
  long_reply.resource_address = std::string(65536 + 40, 'x');
  EXPECT_FALSE(t->Publish(long_reply, msg));
  // Characters the broker answers by dropping the connection.
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:a\x01/ad:1", msg));
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:\xef\xbf\xbf/ad:1", msg));
  EXPECT_FALSE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:a\x1f/ad:1"));
  EXPECT_FALSE(t->Subscribe(std::string(65536, 'y')));
  ASSERT_TRUE(t->PublishToTopic(kEvtTopic, msg));
  auto m = probe->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, kEvtTopic);
  EXPECT_FALSE(probe->Next(milliseconds(200)));
  EXPECT_TRUE(t->IsConnected());
  EXPECT_TRUE(t->Subscriptions().empty());
}

TEST_F(MqttTransportITest, ABurstOfPublicationsIsNotRefused) {
  auto t = Started(broker_->Uri());
  ASSERT_TRUE(t);
  auto probe = Probe(kEvtTopic);
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    ToskMessage msg = Report(std::to_string(i));
    ASSERT_TRUE(t->PublishToTopic(kEvtTopic, msg)) << i;
  }
  auto got = probe->Collect(kCount, seconds(30));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
}

// Behaviour that needs a broker which withholds or refuses acknowledgements.
class MqttTransportFakeBrokerITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = FakeMqttBroker::Start();
    ASSERT_TRUE(b) << b.error().What();
    fake_ = std::move(*b);
    MqttTransportOptions opts;
    opts.subscribe_timeout = milliseconds(200);
    t_ = Started(fake_->Uri(), opts);
    ASSERT_TRUE(t_);
  }
  void TearDown() override {
    if (t_) t_->Stop();
  }
  // Drops the connection and waits until the client is back and has asked
  // for its subscriptions again.
  void Reconnect(log::ScopedCapture& cap) {
    std::size_t before = fake_->Subscribes().size();
    fake_->DropConnections();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return cap.Captured().CountPrefix("<MqttAd> Connection established with MQTT broker .") ==
                 1;
        },
        seconds(10)));
    if (!t_->Subscriptions().empty()) {
      ASSERT_TRUE(fake_->WaitUntil(
          [&](const FakeMqttBroker::View& v) { return v.subscribes.size() > before; },
          kWaitTimeout));
    }
  }
  std::unique_ptr<FakeMqttBroker> fake_;
  std::unique_ptr<MqttTransport> t_;
};

TEST_F(MqttTransportFakeBrokerITest, SubscribeWithoutAcknowledgementTimesOut) {
  fake_->SetAckSubscribe(false);
  log::ScopedCapture cap;
  auto st = t_->Subscribe("a/b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSubscribeTimedOut));
  EXPECT_EQ(st.error().What(), "subscribe timed out");
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Subscribe operation timed out", log::Level::kError));
  EXPECT_TRUE(t_->Subscriptions().empty());
}

TEST_F(MqttTransportFakeBrokerITest, TimedOutUnsubscribeIsSubscribedAgainOnReconnection) {
  ASSERT_TRUE(t_->Subscribe("a/1"));
  ASSERT_TRUE(t_->Subscribe("b/2"));
  fake_->SetAckUnsubscribe(false);
  log::ScopedCapture cap;
  auto st = t_->Unsubscribe("b/2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrUnsubscribeTimedOut));
  EXPECT_EQ(st.error().What(), "unsubscribe timed out");
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Unsubscribe operation timed out", log::Level::kError));
  EXPECT_EQ(t_->Subscriptions().size(), 2u);

  Reconnect(cap);
  EXPECT_TRUE(
      cap.Captured().Has("<MqttAd> Connection established with MQTT broker .", log::Level::kInfo));
  EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Connection lost with MQTT broker . Error : "), 1u);
  // Every recorded topic, with its QoS, in one request.
  auto subs = fake_->Subscribes();
  EXPECT_EQ(subs.back(), (std::vector<FakeMqttBroker::TopicQos>{{"a/1", 1}, {"b/2", 1}}));
  EXPECT_EQ(cap.Captured().CountPrefix("Can't subscribe. Error :"), 0u) << Dump(cap);
}

TEST_F(MqttTransportFakeBrokerITest, UnacknowledgedResubscriptionIsBoundedAndReleasesTheLock) {
  ASSERT_TRUE(t_->Subscribe("a/1"));
  fake_->SetAckSubscribe(false);
  log::ScopedCapture cap;
  Reconnect(cap);
  ASSERT_TRUE(
      WaitUntil([&] { return cap.Captured().CountPrefix("Can't subscribe. Error :") == 1; }));
  EXPECT_TRUE(
      cap.Captured().Has("Can't subscribe. Error :subscribe timed out", log::Level::kError));
  fake_->SetAckSubscribe(true);
  EXPECT_TRUE(t_->Subscribe("c/3"));  // the subscription lock is free again
  EXPECT_EQ(t_->Subscriptions().size(), 2u);
}

TEST_F(MqttTransportFakeBrokerITest, RefusedSubscriptionsAreReported) {
  fake_->RefuseTopic("bad/1");
  log::ScopedCapture cap;
  auto st = t_->Subscribe("bad/1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Can't subscribe. Error :" + st.error().What(),
                                 log::Level::kError));
  EXPECT_TRUE(t_->Subscriptions().empty());

  // Refused when it comes back after a reconnection.
  ASSERT_TRUE(t_->Subscribe("a/1"));
  ASSERT_TRUE(t_->Subscribe("x/1"));
  fake_->RefuseTopic("x/1");
  cap.Captured().Clear();
  Reconnect(cap);
  ASSERT_TRUE(
      WaitUntil([&] { return cap.Captured().CountPrefix("Can't subscribe. Error :") == 1; }));
  EXPECT_TRUE(cap.Captured().Has("Can't subscribe. Error :broker refused subscription to x/1",
                                 log::Level::kError))
      << Dump(cap);
}

// Whether the kernel's TCP_INFO reaches this program up to the time of the
// last data received, which the transport reads to tell how long the broker
// has been silent. qemu-arm's user mode passes on the first 4 bytes only.
bool TcpInfoHasLastDataReceived() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  const bool has = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                   len >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
  close(fd);
  return has;
}

TEST(MqttTransportKeepAliveITest, ASilentBrokerIsGivenUpAfterKeepAliveAndPingTimeout) {
  if (!TcpInfoHasLastDataReceived()) {
    GTEST_SKIP() << "TCP_INFO comes short of tcpi_last_data_recv here (qemu-arm passes 4 bytes "
                    "of it): the transport cannot see the broker's silence, and only the client's "
                    "own keep-alive (two intervals) drops the connection";
  }
  auto fake = FakeMqttBroker::Start();
  ASSERT_TRUE(fake) << fake.error().What();
  MqttTransportOptions opts;
  opts.keep_alive = seconds(5);  // the client's shortest
  opts.ping_timeout = seconds(1);
  auto t = Started((*fake)->Uri(), opts);
  ASSERT_TRUE(t);
  log::ScopedCapture cap;
  (*fake)->SetSilent(true);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return cap.Captured().CountPrefix("<MqttAd> Connection lost with MQTT broker . Error : ") >
               0;
      },
      seconds(20)));
  // Within keep-alive + ping time-out of the last data (the client's own
  // keep-alive alone would wait two intervals, 10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8500));
  EXPECT_TRUE(cap.Captured().Has(
      "<MqttAd> The broker has been silent for too long, dropping the connection",
      log::Level::kWarn))
      << Dump(cap);
  // Back once the broker answers again, through the client's own reconnection.
  (*fake)->SetSilent(false);
  EXPECT_TRUE(WaitUntil(
      [&] { return cap.Captured().Has("<MqttAd> Connection established with MQTT broker ."); },
      seconds(10)));
}

TEST(MqttTransportProtocolITest, FallsBackToMqtt31AndKeepsItForReconnections) {
  auto fake = FakeMqttBroker::Start();
  ASSERT_TRUE(fake) << fake.error().What();
  (*fake)->SetOnlyMqtt31(true);
  auto t = Started((*fake)->Uri());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ((*fake)->ProtocolLevels(), (std::vector<int>{4, 3}));
  log::ScopedCapture cap;
  (*fake)->DropConnections();
  ASSERT_TRUE(WaitUntil(
      [&] { return cap.Captured().Has("<MqttAd> Connection established with MQTT broker ."); },
      seconds(10)));
  EXPECT_EQ((*fake)->ProtocolLevels(), (std::vector<int>{4, 3, 3}));
}

}  // namespace
}  // namespace tosk
