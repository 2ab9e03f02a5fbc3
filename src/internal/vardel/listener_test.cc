/*
 * Tests the store listener end to end with a real event manager, a fake home-database observer and
 * a temporary state directory. Each test publishes events and then polls until the store, the
 * observer's call count or the after-refresh counter shows the effect. A subclass wires in a
 * watcher on a fake bus as the after-refresh action and checks which adapters are asked after each
 * refresh. The listener runs on its own thread, so each check after a publish waits instead of
 * reading at once.
 */
#include "src/internal/vardel/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/prime/observer/event.h"
#include "src/internal/vardel/testing/fakes.h"
#include "src/internal/vardel/watcher.h"
#include "testing/fake_bus.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using framework::prime::observer::ComponentEvent;
using framework::prime::observer::RefreshEvent;
using testing::FakeObserver;
using testing::MakeDevice;
using testing::ZigbeeDevice;
using testing::ZwDevice;

using tosk::WaitUntil;

class StoreListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store keeps its state under a fresh temporary directory, so each test starts with no
    // history.
    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value());
    store_ = NewStore(NewExtractor(), *state, observer_, manager_);
    // AfterRefreshForTest is called here, after store_ exists, so an override can build on the
    // store. The virtual call reaches the subclass because SetUp runs after construction.
    listener_ = NewStoreListener(store_, manager_, AfterRefreshForTest());
    ASSERT_TRUE(listener_->Start().has_value());
  }
  // What the listener runs after a refresh (none by default).
  virtual AfterRefresh AfterRefreshForTest() { return nullptr; }
  // Stops the listener thread before the fixture's members are destroyed: its handler holds the
  // store, and the subclass's action refers to the fixture.
  void TearDown() override {
    if (listener_) {
      EXPECT_TRUE(listener_->Stop().has_value());
    }
  }

  tosk::TempDir dir_;
  std::shared_ptr<FakeObserver> observer_ = std::make_shared<FakeObserver>();
  std::shared_ptr<framework::event::Manager> manager_ = framework::event::NewManager();
  std::shared_ptr<Store> store_;
  std::unique_ptr<framework::event::Listener> listener_;
};

TEST_F(StoreListenerTest, RefreshesOnDeviceChangesOnly) {
  observer_->SetDevices({ZwDevice(21, 7, "12")});
  // Not device changes: ignored.
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"room", "thing"}));
  manager_->Publish(std::make_shared<ComponentEvent>("room", "edit", 3));
  manager_->Publish(framework::event::New("vardel", ""));
  // The first device refresh makes the store ready.
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"room", "device"}));
  // The store becomes ready only through a successful refresh, so this waits for the listener
  // thread.
  ASSERT_TRUE(WaitUntil([&] { return store_->IsReady(); }));
  EXPECT_EQ(observer_->Calls(), 1);
  EXPECT_EQ(store_->Things().size(), 1u);

  // Each of the three device commands passes the filter and causes exactly one more fetch from the
  // observer.
  for (const char* command : {"add", "edit", "delete"}) {
    const int before = observer_->Calls();
    observer_->SetDevices({ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13")});
    manager_->Publish(std::make_shared<ComponentEvent>("device", command, 22));
    ASSERT_TRUE(WaitUntil([&] { return observer_->Calls() == before + 1; })) << command;
  }
  // The device with thing id 8 gives a second thing once a refresh has fetched the new list.
  EXPECT_TRUE(WaitUntil([&] { return store_->Things().size() == 2; }));
}

TEST_F(StoreListenerTest, LogsFailedRefreshes) {
  tosk::log::ScopedCapture capture;
  // From here on every fetch fails with this error, which the store wraps on its way into the log.
  observer_->SetError(tosk::Error("prime client: no response"));
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
  ASSERT_TRUE(WaitUntil([&] {
    return capture.Captured().Has("store: failed to refresh devices", tosk::log::Level::kError);
  }));
  bool found = false;
  for (const auto& r : capture.Captured().Records()) {
    if (r.message != "store: failed to refresh devices") continue;
    for (const auto& f : r.fields) {
      if (f.key == "error") {
        found = true;
        // The field holds the whole wrapped chain: the store's message, the retrieval message,
        // then the observer's error.
        EXPECT_EQ(f.value,
                  "store: failed to refresh devices: store: failed to retrieve devices from the "
                  "prime observer: prime client: no response");
      }
    }
  }
  EXPECT_TRUE(found);
  // A failed first refresh leaves the store not ready.
  EXPECT_FALSE(store_->IsReady());
}

// The listener as the service wires it: after each refresh the watcher asks
// the adapters that are new in this run, on a bus where nobody answers and
// with requests that would wait an hour.
class StoreListenerWithWatcherTest : public StoreListenerTest {
 protected:
  AfterRefresh AfterRefreshForTest() override {
    WatcherConfig cfg;
    // An hour-long time-out shows that the action does not wait for answers. If it waited, the
    // next refresh, and these tests, would stall.
    cfg.adapter_timeout = std::chrono::hours(1);
    watcher_ = NewWatcher(bus_, manager_, store_, cfg, clock_);
    // Captures the fixture through this; TearDown stops the listener before the fixture goes away.
    return [this] {
      if (auto s = watcher_->AskNewAdapters(); !s) ADD_FAILURE() << s.error().What();
      // Counted once the requests are published, which the tests then check.
      ++after_refresh_runs_;
    };
  }

  // The topics of the requests published so far.
  std::vector<std::string> Requested() const {
    std::vector<std::string> out;
    for (const auto& p : bus_.Publications()) {
      // Every request published in these tests is the get-all-nodes command; only the topics
      // differ.
      EXPECT_EQ(p.message.type, "cmd.network.get_all_nodes");
      out.push_back(p.topic);
    }
    return out;
  }

  tosk::FakeBus bus_;
  tosk::ManualClock clock_;
  std::shared_ptr<Watcher> watcher_;
  std::atomic<int> after_refresh_runs_{0};
};

TEST_F(StoreListenerWithWatcherTest, AsksEachNewAdapterAtOnceAfterTheRefreshThatBringsIt) {
  const std::string zw = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
  const std::string zigbee = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
  struct Step {
    const char* what;
    framework::prime::Devices devices;
    // Cumulative: Requested returns every publication so far, not only this step's.
    std::vector<std::string> requested;  // every request so far
  } steps[] = {
      {"the first device list", {ZwDevice(21, 7, "12")}, {zw}},
      {"a device of an adapter already asked",
       {ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13")},
       {zw}},
      {"a device of a new adapter",
       {ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13"), ZigbeeDevice(23, 9, "4")},
       {zw, zigbee}},
      {"the new adapter's device goes, and the adapter with its history",
       {ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13")},
       {zw, zigbee}},
      {"it comes back: a new adapter without history",
       {ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13"), ZigbeeDevice(23, 9, "4")},
       {zw, zigbee, zigbee}},
      {"the same devices again",
       {ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13"), ZigbeeDevice(23, 9, "4")},
       {zw, zigbee, zigbee}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The count is read before publishing, so the wait below recognises exactly this step's run.
    const int runs = after_refresh_runs_.load();
    observer_->SetDevices(step.devices);
    manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
    // Each refresh is followed by the watcher's requests, which do not wait
    // for answers: otherwise the next refresh would not come.
    ASSERT_TRUE(WaitUntil([&] { return after_refresh_runs_.load() == runs + 1; }));
    EXPECT_EQ(Requested(), step.requested);
  }
  // No adapter has recorded a time-out of its aggregated request.
  for (const auto& a : store_->Adapters()) EXPECT_EQ(a->AggregatedReportTimeouts(), 0);
}

TEST_F(StoreListenerWithWatcherTest, AsksOnlyAdaptersWorthAskingThatHaveNoAggregatedReport) {
  // Two adapters by other names: not worth asking while they have sent
  // nothing.
  const auto ble = MakeDevice(24, 10, "ble-ad", "5", {"/rt:dev/rn:ble/ad:1/sv:sensor_temp/ad:5_0"});
  const auto matter =
      MakeDevice(25, 11, "matter-ad", "6", {"/rt:dev/rn:matter/ad:1/sv:sensor_temp/ad:6_0"});
  observer_->SetDevices({ZwDevice(21, 7, "12"), ble, matter});
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
  ASSERT_TRUE(WaitUntil([&] { return after_refresh_runs_.load() == 1; }));
  EXPECT_EQ(Requested(), (std::vector<std::string>{"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1"}));

  // Both send reports of their own accord and so become worth asking: the
  // one that sent all its nodes has its aggregated report, the other is
  // asked after the next refresh. "zw" has been asked already.
  const auto adapters = store_->Adapters();
  // Both adapters are in the store even though neither was asked.
  ASSERT_NE(adapters.GetByName("ble"), nullptr);
  ASSERT_NE(adapters.GetByName("matter"), nullptr);
  // The reports are recorded directly in the store, with no bus message; the manual clock's time
  // serves only as their stamp.
  ASSERT_TRUE(store_->RecordAggregatedReport(*adapters.GetByName("ble"), clock_.Now()));
  ASSERT_TRUE(store_->RecordAsyncReport(*adapters.GetByName("matter"), clock_.Now()));
  observer_->SetDevices({ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13"), ble, matter});
  // Adding a device triggers the second refresh, whose action asks "matter" and no other adapter.
  manager_->Publish(std::make_shared<ComponentEvent>("device", "add", 22));
  ASSERT_TRUE(WaitUntil([&] { return after_refresh_runs_.load() == 2; }));
  EXPECT_EQ(Requested(), (std::vector<std::string>{"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
                                                   "pt:j1/mt:cmd/rt:ad/rn:matter/ad:1"}));
}

TEST_F(StoreListenerWithWatcherTest, NothingRunsAfterAFailedRefresh) {
  observer_->SetError(tosk::Error("prime client: no response"));
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
  // The failed refresh still fetched once. Waiting for that count makes sure the second event is
  // handled after it.
  ASSERT_TRUE(WaitUntil([&] { return observer_->Calls() == 1; }));
  observer_->SetDevices({ZwDevice(21, 7, "12")});
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
  // The listener handles events one at a time, so this run can only come from the second,
  // successful refresh.
  ASSERT_TRUE(WaitUntil([&] { return after_refresh_runs_.load() >= 1; }));
  EXPECT_EQ(observer_->Calls(), 2);
  // Exactly one run: the failed refresh did not call the action.
  EXPECT_EQ(after_refresh_runs_.load(), 1);
  EXPECT_EQ(Requested(), (std::vector<std::string>{"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1"}));
}

}  // namespace
}  // namespace vardel
