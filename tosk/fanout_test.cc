#include "tosk/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/received.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace tosk {
namespace {

using std::chrono::milliseconds;

// A received message as a bus hands it over: the topic parsed, with the
// record of `type` from `service` (none when `type` is empty).
Message Received(const std::string& topic, const std::string& type = "",
                 const std::string& service = "") {
  Message m;
  m.topic = topic;
  m.addr = std::make_shared<const Address>(NewAddressFromString(topic).value());
  if (!type.empty()) {
    m.payload = std::make_shared<const ToskMessage>(
        NewStringMessage(type, service, "x", std::nullopt, std::nullopt, nullptr));
  }
  return m;
}

FilterFunc Accept(bool yes) {
  return [yes](const std::string&, const Address&, const ToskMessage*) { return yes; };
}

TEST(FanoutTest, OffersEachMessageToInterestedChannelsOnly) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "Deliver" : "Offer");
    Fanout f;
    std::map<std::string, MessageCh> chans;
    for (const char* n : {"plain", "evt_zw", "func", "crash"}) chans[n] = NewMessageCh(10);
    f.Register("plain", chans["plain"], nullptr);
    f.Register("evt_zw", chans["evt_zw"],
               [](const std::string& topic, const Address&, const ToskMessage* m) {
                 return topic.find("/mt:evt/") != std::string::npos && m != nullptr &&
                        m->service == "zw";
               });
    f.Register("func", chans["func"],
               [](const std::string& topic, const Address& addr, const ToskMessage* m) {
                 return addr.resource_name == "zigbee" && m == nullptr &&
                        topic.starts_with("pt:j1c1/");
               });
    f.Register("crash", chans["crash"],
               [](const std::string&, const Address&, const ToskMessage*) -> bool {
                 throw std::runtime_error("boom");
               });

    struct Case {
      Message msg;
      std::set<std::string> want;
    } cases[] = {
        {Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "evt.a", "zw"), {"plain", "evt_zw"}},
        {Received("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", "evt.a", "zw"), {"plain"}},
        {Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "evt.a", "other"), {"plain"}},
        {Received("pt:j1c1/mt:evt/rt:ad/rn:zigbee/ad:1"), {"plain", "func"}},
    };
    for (const Case& c : cases) {
      log::ScopedCapture cap;
      if (waiting) {
        f.Deliver(c.msg);
      } else {
        f.Offer(c.msg);
      }
      std::set<std::string> got;
      for (auto& [name, ch] : chans) {
        for (const Message& m : Drain(ch)) {
          got.insert(name);
          // Every consumer shares the one decoded address.
          EXPECT_EQ(m.addr, c.msg.addr);
        }
      }
      EXPECT_EQ(got, c.want) << c.msg.topic;
      EXPECT_TRUE(
          cap.Captured().Has("<MqttAd> Filter CRASHED with error :boom", log::Level::kError));
    }
    EXPECT_EQ(f.Queued(), 0u);
  }
}

// One name holds one queue with its interest: each registration replaces
// both, and only unregistering forgets them.
TEST(FanoutTest, RegistrationReplacesTheQueueAndTheFilter) {
  Fanout f;
  MessageCh first = NewMessageCh(10), second = NewMessageCh(10);
  const Message msg = Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "evt.a", "zw");
  struct Step {
    const char* name;
    std::function<void()> reg;
    std::size_t want_first, want_second;
  } steps[] = {
      {"a filter that refuses", [&] { f.Register("c", first, Accept(false)); }, 0, 0},
      {"a new queue with a filter that accepts", [&] { f.Register("c", second, Accept(true)); }, 0,
       1},
      {"a filter that refuses again", [&] { f.Register("c", second, Accept(false)); }, 0, 0},
      {"no filter: every message", [&] { f.Register("c", second, nullptr); }, 0, 1},
      {"unregistered (twice) and an unknown name",
       [&] {
         f.Unregister("c");
         f.Unregister("c");
         f.Unregister("never-registered");
       },
       0, 0},
      {"registered again", [&] { f.Register("c", first, nullptr); }, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.reg();
    f.Deliver(msg);
    EXPECT_EQ(Drain(first).size(), s.want_first);
    EXPECT_EQ(Drain(second).size(), s.want_second);
  }
  EXPECT_EQ(f.Channels(), std::vector<std::string>{"c"});
}

TEST(FanoutTest, AChannelNotReadMissesTheMessageAndOthersStillGetIt) {
  Fanout f({.channel_wait = milliseconds(50)});
  MessageCh stuck = NewMessageCh(0);  // nobody ever receives from it
  MessageCh live = NewMessageCh(10);
  f.Register("a_stuck", stuck, nullptr);
  f.Register("b_live", live, nullptr);
  log::ScopedCapture cap;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) f.Deliver(Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "evt.a", "zw"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
  EXPECT_EQ(Drain(live).size(), 3u);
  EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Channel is not read for "), 3u);
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Channel is not read for 0.05", log::Level::kInfo));
}

TEST(FanoutTest, QueueHoldsAHundredAndDropsTheRestWithAWarning) {
  Fanout f;                           // not started: nothing takes from the queue
  MessageCh stuck = NewMessageCh(0);  // never read: the first message goes to the queue
  f.Register("stuck", stuck, nullptr);
  log::ScopedCapture cap;
  for (int i = 0; i < 103; ++i) f.Offer(Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:1"));
  EXPECT_EQ(f.Queued(), 100u);
  EXPECT_EQ(cap.Captured().CountPrefix("<MqttAd> Main message queue is full"), 3u);
  EXPECT_TRUE(cap.Captured().Has("<MqttAd> Main message queue is full", log::Level::kWarn));
  f.Start();
  f.Stop();  // drops what is queued
  EXPECT_EQ(f.Queued(), 0u);
}

// Once one channel is full, later messages go through the queue for every
// channel, so each consumer still sees them in arrival order; the worker is
// marked busy while it waits for the full channel.
TEST(FanoutTest, KeepsArrivalOrderThroughTheQueueAndMarksTheWorkerBusy) {
  Fanout f;
  MessageCh small = NewMessageCh(1), roomy = NewMessageCh(100);
  f.Register("small", small, nullptr);
  f.Register("roomy", roomy, nullptr);
  f.Start();
  EXPECT_EQ(f.BusySince(), std::nullopt);
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    f.Offer(Received(fmt::format("pt:j1/mt:evt/rt:ad/rn:zw/ad:{}", i)));
  }
  ASSERT_TRUE(WaitUntil([&] { return f.BusySince().has_value(); }));
  std::vector<std::string> got_small;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto m = small->TryRecv()) got_small.push_back(m->addr->resource_address);
    return got_small.size() == kCount;
  }));
  ASSERT_TRUE(WaitUntil([&] { return roomy->Size() == kCount; }));
  std::vector<std::string> got_roomy;
  for (const Message& m : Drain(roomy)) got_roomy.push_back(m.addr->resource_address);
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got_small, want);
  EXPECT_EQ(got_roomy, want);
  EXPECT_TRUE(WaitUntil([&] { return !f.BusySince().has_value(); }));
  f.Stop();
}

// The worker runs only while messages wait in the queue: none while the
// channels take every message at once, one for a burst that fills a channel
// (messages queued before Start wait for it), none again after its linger.
TEST(FanoutTest, HoldsAWorkerOnlyWhileMessagesAreQueued) {
  const std::set<pid_t> before = ThreadIds();
  const auto workers = [&] {
    const std::set<pid_t> started = ThreadsSince(before);
    return std::count_if(started.begin(), started.end(),
                         [](pid_t t) { return ThreadName(t) == "mqtt-fanout"; });
  };
  Fanout f(FanoutOptions{.worker_linger = milliseconds(100)});
  MessageCh ch = NewMessageCh(2);
  f.Register("ch", ch, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Three messages for a channel of two: the third is queued.
    for (int i = 0; i < 3; ++i) {
      f.Offer(Received(fmt::format("pt:j1/mt:evt/rt:ad/rn:zw/ad:{}", i)));
    }
    if (round == 0) {
      EXPECT_EQ(f.Queued(), 1u);
      EXPECT_EQ(workers(), 0);  // not started: the message waits
      f.Start();
    }
    ASSERT_TRUE(WaitUntil([&] { return workers() == 1; }));
    std::vector<std::string> got;
    ASSERT_TRUE(WaitUntil([&] {
      while (auto m = ch->TryRecv()) got.push_back(m->addr->resource_address);
      return got.size() == 3u;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(WaitUntil([&] { return workers() == 0; }));
    // Taken at once while the channel has room: no worker.
    f.Offer(Received("pt:j1/mt:evt/rt:ad/rn:zw/ad:9"));
    const std::optional<Message> at_once = ch->TryRecv();
    ASSERT_TRUE(at_once.has_value());
    EXPECT_EQ(at_once->addr->resource_address, "9");
    EXPECT_EQ(workers(), 0);
  }
  f.Stop();
}

}  // namespace
}  // namespace tosk
