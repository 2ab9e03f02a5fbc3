#include "src/internal/vardel/watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "src/internal/vardel/event.h"
#include "src/internal/vardel/task.h"
#include "testing/fake_bus.h"
#include "testing/fake_clock.h"
#include "tosk/log.h"

namespace vardel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A store that only lists adapters.
class AdapterStore : public Store {
 public:
  ::vardel::Adapters adapters;
  ::vardel::Adapters Adapters() const override { return adapters; }
  bool IsReady() const override { return true; }
  ::vardel::Things Things() const override { return {}; }
  tosk::Status RecordAggregatedReport(const Adapter&, tosk::Time) override { return tosk::Ok(); }
  tosk::Status RecordAsyncReport(const Adapter&, tosk::Time) override { return tosk::Ok(); }
  void RecordConnectivityStatus(const Thing&, ThingStatus, tosk::Time) override {}
  tosk::Status Refresh(bool) override { return tosk::Ok(); }
};

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : events_(framework::event::NewManager()), store_(std::make_shared<AdapterStore>()) {}

  std::shared_ptr<Adapter> AddAdapter(const std::string& name, bool aggregated = false,
                                      bool async = false) {
    auto a = std::make_shared<Adapter>(name, name + "-ad",
                                       std::make_shared<AdapterState>(aggregated, async));
    store_->adapters.push_back(a);
    return a;
  }

  // A watcher whose requests time out after 20 ms unless `answer` is set,
  // in which case the adapter's report event is published before the
  // publishing call returns.
  std::shared_ptr<Watcher> New() {
    WatcherConfig cfg;
    cfg.adapter_timeout = milliseconds(20);
    return New(cfg);
  }
  std::shared_ptr<Watcher> New(WatcherConfig cfg) {
    bus_.FailPublish(publish_error_);
    bus_.SetResponder([this](const tosk::FakeBus::Publication& p) {
      if (publish_error_ || !answer_) return;
      const std::string name = p.topic.substr(p.topic.find("rn:") + 3);
      events_->Publish(NewAdapterEvent(name.substr(0, name.find('/')), kReportTypeAggregated));
    });
    return NewWatcher(bus_, events_, store_, cfg, clock_);
  }

  // The topics published to since the last ClearTopics.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    const auto published = bus_.Publications();
    for (std::size_t i = cleared_; i < published.size(); ++i) out.push_back(published[i].topic);
    return out;
  }
  void ClearTopics() { cleared_ = bus_.Publications().size(); }

  // The wall clock of the intervals and the monotonic clock of the pauses
  // (far from its epoch, which stands for "no time-out").
  tosk::ManualClock clock_;
  std::shared_ptr<framework::event::Manager> events_;
  std::shared_ptr<AdapterStore> store_;
  bool answer_ = false;
  std::optional<tosk::Error> publish_error_;
  tosk::FakeBus bus_;
  std::size_t cleared_ = 0;
};

TEST(WatcherConfigTest, DefaultsAreTheServiceValues) {
  const WatcherConfig c;
  EXPECT_EQ(c.adapter_timeout, seconds(30));
  EXPECT_EQ(c.polling_interval, minutes(3));
  EXPECT_EQ(c.integrity_check_interval, hours(12));
  EXPECT_EQ(c.initial_backoff, minutes(5));
  EXPECT_EQ(c.repeated_backoff, minutes(45));
  EXPECT_EQ(c.final_backoff, hours(24));
  EXPECT_EQ(c.backoff_threshold, 3);
}

TEST(RequestAggregatedReportTest, AddressesTheAdapterAndWaitsForItsAggregatedReport) {
  Adapter zw("zw", "zwave-ad", std::make_shared<AdapterState>());
  CommandContext c = RequestAggregatedReport(zw);
  EXPECT_EQ(c.topic, "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(c.message.type, "cmd.network.get_all_nodes");
  EXPECT_EQ(c.message.service, "zwave-ad");
  EXPECT_EQ(c.message.ValueType(), "null");
  EXPECT_TRUE(c.message.correlation_id.empty());
  auto json = c.message.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("\"val\":null"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"props\":null"), std::string::npos) << *json;
  EXPECT_TRUE(c.wait_for->Accept(*NewAdapterEvent("zw", "aggregated")));
  EXPECT_FALSE(c.wait_for->Accept(*NewAdapterEvent("zw", "async")));
  EXPECT_FALSE(c.wait_for->Accept(*NewAdapterEvent("zigbee", "aggregated")));
}

TEST_F(WatcherTest, AsksOnlyAdaptersWorthAsking) {
  AddAdapter("zigbee");
  AddAdapter("zw");
  AddAdapter("matter");                         // no history: never asked
  AddAdapter("ble", /*aggregated=*/true);       // stored capability
  AddAdapter("thread", false, /*async=*/true);  // sends single-node reports
  answer_ = true;
  ASSERT_TRUE(New()->Watch().has_value());
  EXPECT_EQ(Topics(), (std::vector<std::string>{
                          "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                          "pt:j1/mt:cmd/rt:ad/rn:ble/ad:1", "pt:j1/mt:cmd/rt:ad/rn:thread/ad:1"}));
  EXPECT_EQ(bus_.Publications().front().message.type, "cmd.network.get_all_nodes");
}

TEST_F(WatcherTest, AsksAgainOnlyOnceTheIntervalHasPassed) {
  struct Case {
    bool async;
    std::chrono::nanoseconds since;
    bool asked;
  } cases[] = {
      {false, minutes(2), false},
      {false, minutes(3), true},
      {false, minutes(4), true},
      {true, minutes(4), false},
      {true, hours(12) - seconds(1), false},
      {true, hours(12), true},
  };
  for (const auto& c : cases) {
    store_->adapters.clear();
    ClearTopics();
    auto a = AddAdapter("zw", true, c.async);
    a->State()->RecordAggregatedReport(clock_.Now().Add(-c.since));
    ASSERT_TRUE(New()->Watch().has_value());
    EXPECT_EQ(Topics().size(), c.asked ? 1u : 0u)
        << "async " << c.async << " since " << c.since.count();
  }
}

TEST_F(WatcherTest, AnswerBeforePublishReturnsCompletesWithoutTimeout) {
  auto zw = AddAdapter("zw");
  answer_ = true;
  WatcherConfig cfg;
  cfg.adapter_timeout = seconds(5);  // an answer must end the wait at once
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(New(cfg)->Watch().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 0);
}

TEST_F(WatcherTest, UnansweredRequestsAreCountedAndPauseInThreeSteps) {
  auto zw = AddAdapter("zw");
  auto w = New();
  // The first time-out: counted, recorded at the monotonic now, no error for
  // the pass.
  ASSERT_TRUE(w->Watch().has_value());
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 1);
  EXPECT_EQ(zw->AggregatedReportTimeoutAt(), clock_.Steady());

  // Pause after n time-outs (threshold 3): 5 min below 3, 45 min below 6,
  // then 24 h.
  struct Case {
    int timeouts;
    std::chrono::nanoseconds since;
    bool asked;
  } cases[] = {
      {1, minutes(5) - seconds(1), false},
      {1, minutes(5), true},
      {2, minutes(4), false},
      {2, minutes(5), true},
      {3, minutes(30), false},
      {3, minutes(45), true},
      {5, minutes(44), false},
      {6, hours(23), false},
      {6, hours(24), true},
      {9, hours(24), true},
  };
  for (const auto& c : cases) {
    store_->adapters.clear();
    ClearTopics();
    auto a = AddAdapter("zw");
    for (int i = 0; i < c.timeouts; ++i)
      a->RecordAggregatedReportTimeout(clock_.Steady() - c.since);
    answer_ = true;
    ASSERT_TRUE(New()->Watch().has_value());
    EXPECT_EQ(Topics().size(), c.asked ? 1u : 0u)
        << c.timeouts << " time-outs, " << c.since.count() << " ns ago";
  }
}

TEST_F(WatcherTest, SettingTheWallClockNeitherEndsNorProlongsThePause) {
  auto zw = AddAdapter("zw");
  auto w = New();
  ASSERT_TRUE(w->Watch().has_value());  // the first time-out: a 5 min pause
  ASSERT_EQ(zw->AggregatedReportTimeouts(), 1);
  answer_ = true;

  struct Step {
    const char* what;
    std::chrono::nanoseconds wall;       // the wall clock is set by this much
    std::chrono::nanoseconds monotonic;  // while this much time passes
    bool asked;
  } steps[] = {
      {"wall clock a day ahead", hours(24), minutes(1), false},
      {"wall clock back by a day and more", -hours(30), minutes(1), false},
      {"wall clock a year ahead", hours(24 * 365), minutes(2), false},
      {"the pause is over, wall clock back", -hours(5), minutes(1), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ClearTopics();
    clock_.SetNow(clock_.Now().Add(step.wall));
    clock_.SetSteady(clock_.Steady() + step.monotonic);
    ASSERT_TRUE(w->Watch().has_value());
    EXPECT_EQ(Topics().size(), step.asked ? 1u : 0u);
  }
}

TEST_F(WatcherTest, AReportDuringThePauseClearsIt) {
  auto zw = AddAdapter("zw");
  zw->RecordAggregatedReportTimeout(clock_.Steady() - minutes(1));
  zw->State()->RecordAggregatedReport(clock_.Now().Add(-minutes(4)));
  answer_ = true;
  ASSERT_TRUE(New()->Watch().has_value());
  EXPECT_EQ(Topics().size(), 1u);
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 0);
}

TEST_F(WatcherTest, PublishFailureEndsThePassWithoutCountingATimeout) {
  auto zw = AddAdapter("zw");
  auto zigbee = AddAdapter("zigbee");
  publish_error_ = tosk::Error("not connected");
  auto s = New()->Watch();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(),
            "watcher: failed to refresh aggregated reports: watcher: failed to refresh aggregated "
            "report for an adapter zw: executor: failed to publish the command "
            "cmd.network.get_all_nodes to a topic pt:j1/mt:cmd/rt:ad/rn:zw/ad:1: not connected");
  EXPECT_EQ(Topics().size(), 1u);  // zigbee waits for the next pass
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 0);
}

TEST_F(WatcherTest, AsksNewAdaptersAtOnceAndOnlyOnce) {
  struct Case {
    const char* name;
    bool aggregated;  // stored capability
    bool async;       // stored capability
    bool reported;    // an aggregated report is recorded in this run
    bool asked;
  } cases[] = {
      {"zw", false, false, false, true},
      {"zigbee", false, false, true, false},   // already has its report
      {"matter", false, false, false, false},  // not worth asking
      {"ble", true, false, false, true},       // stored capability, no report yet
      {"thread", false, true, false, true},    // sends single-node reports
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    auto a = AddAdapter(c.name, c.aggregated, c.async);
    if (c.reported) a->State()->RecordAggregatedReport(clock_.Now().Add(-minutes(1)));
    if (c.asked) expected.push_back(fmt::format("pt:j1/mt:cmd/rt:ad/rn:{}/ad:1", c.name));
  }
  store_->adapters.push_back(std::make_shared<Adapter>("zw", "no-state"));  // left to the passes
  store_->adapters.push_back(nullptr);

  // Nobody answers, and the call does not wait for it.
  WatcherConfig cfg;
  cfg.adapter_timeout = seconds(5);
  auto w = New(cfg);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->AskNewAdapters().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_EQ(Topics(), expected);
  for (const auto& p : bus_.Publications()) {
    EXPECT_EQ(p.message.type, "cmd.network.get_all_nodes");
    EXPECT_EQ(p.message.ValueType(), "null");
  }
  for (const auto& a : store_->adapters) {
    if (!a) continue;
    EXPECT_EQ(a->AggregatedReportTimeouts(), 0) << a->ResourceName();
  }

  // Asked once per run: also when the adapter list is rebuilt around the
  // same states and a new adapter joins.
  ClearTopics();
  ::vardel::Adapters rebuilt;
  for (const auto& a : store_->adapters) {
    if (a) {
      rebuilt.push_back(std::make_shared<Adapter>(a->ResourceName(), a->ServiceName(), a->State()));
    }
  }
  store_->adapters = rebuilt;
  AddAdapter("lora");                        // not worth asking
  AddAdapter("wmbus", /*aggregated=*/true);  // new and worth asking
  ASSERT_TRUE(w->AskNewAdapters().has_value());
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pt:j1/mt:cmd/rt:ad/rn:wmbus/ad:1"}));
  ClearTopics();
  ASSERT_TRUE(w->AskNewAdapters().has_value());
  EXPECT_TRUE(Topics().empty());
}

TEST_F(WatcherTest, ThePassesAreTheSameWithOrWithoutAnEarlyRequest) {
  // An early request that nobody answers counts nothing and starts no
  // pause: the next pass asks the adapter, waits and counts its time-out
  // as it does for any unanswered request.
  auto zw = AddAdapter("zw");
  auto w = New();
  ASSERT_TRUE(w->AskNewAdapters().has_value());
  EXPECT_EQ(Topics().size(), 1u);
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 0);
  ASSERT_TRUE(w->Watch().has_value());
  EXPECT_EQ(Topics().size(), 2u);
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 1);
  EXPECT_EQ(zw->AggregatedReportTimeoutAt(), clock_.Steady());

  // The pause after that time-out holds for the pass (5 min), and no early
  // request is made around it.
  ClearTopics();
  clock_.SetSteady(clock_.Steady() + minutes(4));
  ASSERT_TRUE(w->AskNewAdapters().has_value());
  ASSERT_TRUE(w->Watch().has_value());
  EXPECT_TRUE(Topics().empty());
  clock_.SetSteady(clock_.Steady() + minutes(1));
  answer_ = true;
  ASSERT_TRUE(w->Watch().has_value());
  EXPECT_EQ(Topics().size(), 1u);

  // An adapter that a pass asked first is not asked early afterwards.
  zw->State()->RecordAggregatedReport(clock_.Now());  // as the store records the answer
  ClearTopics();
  answer_ = false;
  auto zigbee = AddAdapter("zigbee");
  ASSERT_TRUE(w->Watch().has_value());  // asks zigbee (zw is not due), which times out
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"}));
  ClearTopics();
  ASSERT_TRUE(w->AskNewAdapters().has_value());
  EXPECT_TRUE(Topics().empty());
  EXPECT_EQ(zigbee->AggregatedReportTimeouts(), 1);
}

TEST_F(WatcherTest, AskingNewAdaptersGoesOnAfterAFailedPublication) {
  auto zw = AddAdapter("zw");
  auto zigbee = AddAdapter("zigbee");
  publish_error_ = tosk::Error("not connected");
  auto s = New()->AskNewAdapters();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(),
            "watcher: failed to ask new adapters for aggregated reports: watcher: failed to "
            "request an aggregated report from an adapter zw: not connected");
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                                                "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"}));
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 0);
  EXPECT_EQ(zigbee->AggregatedReportTimeouts(), 0);
}

TEST_F(WatcherTest, TimeoutErrorIsRecognisableThroughWrapping) {
  CommandExecutor executor(bus_, events_);
  Adapter zw("zw", "zwave-ad", std::make_shared<AdapterState>());
  CommandContext c = RequestAggregatedReport(zw);
  auto s = executor.ExecuteCommand(c, milliseconds(10));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrResponseTimeout));
  EXPECT_EQ(s.error().What(),
            "executor: failed to observe the result of the command cmd.network.get_all_nodes "
            "sent to a topic pt:j1/mt:cmd/rt:ad/rn:zw/ad:1: executor: timeout while waiting for "
            "command response");
}

TEST_F(WatcherTest, TaskLogsAFailedPass) {
  AddAdapter("zw");
  publish_error_ = tosk::Error("not connected");
  tosk::log::ScopedCapture cap;
  auto task = TaskWatcher(New());
  EXPECT_EQ(task.duration, seconds(30));
  task.handler();
  EXPECT_TRUE(cap.Captured().Has("watcher: failed to watch adapters", tosk::log::Level::kError));
}

}  // namespace
}  // namespace vardel
