/*
 * Tests the store against a fake observer and a real State over a temporary directory. The State's
 * filesystem counts saves and can be made to fail them. A real event manager carries a
 * subscription to the vardel domain. Each test starts from Open, which builds a fresh State and
 * store, and the Refresh helper sets the fake's devices and forces a refresh, asserting success.
 * The cases cover readiness, state records following thing ids and resource names across rebuilds,
 * indexed snapshots, reports with their events and saves, error paths, and lock behaviour under
 * concurrency.
 */
#include "src/internal/vardel/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/event/manager.h"
#include "src/internal/vardel/event.h"
#include "src/internal/vardel/testing/counting_fs.h"
#include "src/internal/vardel/testing/fakes.h"
#include "testing/temp_dir.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using testing::CountingFs;
using ::testing::ElementsAre;
using testing::FakeObserver;
using ::testing::IsEmpty;
using testing::MakeDevice;
using testing::ZigbeeDevice;
using testing::ZwDevice;

// A time of the monotonic clock, `seconds` after its epoch.
std::chrono::steady_clock::time_point MonotonicAt(int64_t seconds) {
  // Time-out records take monotonic times, so the tests need fixed steady_clock points.
  // MonotonicAt(0) equals the default point that a cleared time-out is expected to show.
  return std::chrono::steady_clock::time_point() + std::chrono::seconds(seconds);
}

// Reduces a list to its ids in order, so ElementsAre can check both membership and order.
std::vector<std::string> Ids(const Things& things) {
  std::vector<std::string> out;
  for (const auto& t : things) out.push_back(t->ThingID());
  return out;
}

// Same as Ids, for adapter resource names.
std::vector<std::string> Names(const Adapters& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) out.push_back(a->ResourceName());
  return out;
}

// The quality defaults to "good". The concurrency test passes each worker's number so that the
// workers write differing statuses.
ThingStatus Up(std::string quality = "good") {
  return ThingStatus{.connection_status = "UP", .connection_quality = std::move(quality)};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // A store over a state loaded from the test directory, as after a start.
  void Open() {
    // State loads from dir_ through fs_, so a second Open in the same test reads back what the
    // earlier store saved in monitor.json.
    auto state = NewState(dir_.Path(), {.fs = fs_});
    ASSERT_TRUE(state.has_value()) << state.error().What();
    state_ = *state;
    // Every store gets a real extractor, so the devices in each test become things and adapters by
    // its rules.
    store_ = NewStore(NewExtractor(), state_, observer_, manager_);
  }

  void Refresh(framework::prime::Devices devices) {
    observer_->SetDevices(std::move(devices));
    // Force makes every call ask the observer, whatever the last result was.
    auto s = store_->Refresh(true);
    ASSERT_TRUE(s.has_value()) << s.error().What();
  }

  // The adapter events published since the last call.
  std::vector<AdapterEvent> Published() {
    std::vector<AdapterEvent> out;
    // Drains without waiting, so only the events already published before the call are returned.
    while (auto e = events_->TryRecv()) {
      EXPECT_EQ((*e)->Domain(), "vardel");
      EXPECT_EQ((*e)->Class(), "");
      const AdapterEvent* payload = framework::event::PayloadOf<AdapterEvent>(**e);
      EXPECT_NE(payload, nullptr);
      if (payload) out.push_back(*payload);
    }
    return out;
  }

  tosk::TempDir dir_;
  std::shared_ptr<CountingFs> fs_ = std::make_shared<CountingFs>();
  std::shared_ptr<FakeObserver> observer_ = std::make_shared<FakeObserver>();
  std::shared_ptr<framework::event::Manager> manager_ = framework::event::NewManager();
  // A capacity of 100 covers the few events each test publishes. The concurrency test unsubscribes
  // because it publishes thousands.
  framework::event::EventChPtr events_ =
      manager_->Subscribe("test", 100, {framework::event::WaitForDomain(kEventDomain)});
  std::shared_ptr<State> state_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, EmptyAndNotReadyBeforeTheFirstRefresh) {
  EXPECT_FALSE(store_->IsReady());
  EXPECT_THAT(store_->Things(), IsEmpty());
  EXPECT_THAT(store_->Adapters(), IsEmpty());
  // Building the store does not contact the observer.
  EXPECT_EQ(observer_->Calls(), 0);
}

TEST_F(StoreTest, RefreshBuildsListsWithStates) {
  // The two devices of thing 7 become one thing. The adapters come out as zw, then zigbee.
  Refresh({ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "ab"), ZwDevice(22, 7, "12")});
  EXPECT_TRUE(store_->IsReady());
  EXPECT_THAT(Ids(store_->Things()), ElementsAre("7", "9"));
  EXPECT_THAT(Names(store_->Adapters()), ElementsAre("zw", "zigbee"));
  for (const auto& t : store_->Things()) EXPECT_NE(t->State(), nullptr);
  for (const auto& a : store_->Adapters()) {
    EXPECT_NE(a->State(), nullptr);
    // Adapters with no stored capability start with both flags false.
    EXPECT_FALSE(a->AggregatedReport());
    EXPECT_FALSE(a->AsyncReport());
  }
  // Lists handed out are copies holding the same objects.
  EXPECT_EQ(store_->Things()[0], store_->Things()[0]);
  EXPECT_EQ(store_->AdapterByName("zigbee"), store_->Adapters().GetByName("zigbee"));
  EXPECT_NE(store_->AdapterByName("zigbee"), nullptr);
  // An unknown name gives null rather than an error.
  EXPECT_EQ(store_->AdapterByName("ble"), nullptr);
}

TEST_F(StoreTest, UnchangedDevicesLeaveListsAndStatesAlone) {
  Refresh({ZwDevice(21, 7, "12"), ZwDevice(22, 7, "12"), ZigbeeDevice(30, 9, "ab")});
  const Things before = store_->Things();
  const Adapters adapters_before = store_->Adapters();
  // A status recorded before the second refresh must still be there after it.
  store_->RecordConnectivityStatus(*before[0], Up(), tosk::Time::FromUnix(100));

  // The same things in another order, with device ids in another order.
  Refresh({ZigbeeDevice(30, 9, "ab"), ZwDevice(22, 7, "12"), ZwDevice(21, 7, "12")});
  EXPECT_EQ(store_->Things(), before);
  EXPECT_EQ(store_->Adapters(), adapters_before);
  EXPECT_EQ(store_->Things()[0]->Status(), Up());
  EXPECT_TRUE(store_->IsReady());
}

TEST_F(StoreTest, ThingStatusFollowsTheThingID) {
  Refresh({ZwDevice(21, 7, "12"), ZwDevice(40, 8, "14")});
  const tosk::Time at = tosk::Time::FromUnix(100);
  for (const auto& t : store_->Things()) store_->RecordConnectivityStatus(*t, Up(), at);

  // Thing 7 moves to another address and adapter; thing 8 becomes thing 9.
  Refresh({MakeDevice(21, 7, "zigbee", "cd", {"/rt:dev/rn:zigbee/ad:1/sv:x/ad:cd_0"}),
           ZwDevice(40, 9, "14")});
  const Things things = store_->Things();
  ASSERT_THAT(Ids(things), ElementsAre("7", "9"));
  EXPECT_EQ(things[0]->ThingAddress(), "cd");
  EXPECT_EQ(things[0]->Status(), Up());
  EXPECT_EQ(things[0]->StatusAt(), at);
  EXPECT_FALSE(things[1]->Status().has_value());
}

// The lookup by adapter and address follows the list through every kind of
// change: things added, removed, moved to another address or adapter,
// merged, and refreshes that change nothing. It finds the list's own
// objects (those whose state the status query reads).
TEST_F(StoreTest, IndexedThingsFollowTheListThroughRefreshes) {
  // Steps are refreshed in order, so each one tests the change from the step before it.
  struct Step {
    const char* what;
    framework::prime::Devices devices;
  };
  const Step steps[] = {
      {"first list", {ZwDevice(21, 7, "12"), ZwDevice(22, 7, "12"), ZigbeeDevice(30, 9, "12")}},
      {"thing added", {ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "12"), ZwDevice(40, 8, "14")}},
      {"unchanged", {ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "12"), ZwDevice(40, 8, "14")}},
      {"thing removed", {ZigbeeDevice(30, 9, "12"), ZwDevice(40, 8, "14")}},
      {"address moves", {ZigbeeDevice(30, 9, "12"), ZwDevice(40, 8, "15")}},
      {"adapter moves", {ZwDevice(30, 9, "12"), ZwDevice(40, 8, "15")}},
      {"address taken over", {ZwDevice(40, 8, "12"), ZigbeeDevice(30, 9, "15")}},
      {"thing id changes", {ZwDevice(40, 11, "12"), ZigbeeDevice(30, 9, "15")}},
      {"two things at one address", {ZwDevice(40, 11, "12"), ZwDevice(41, 12, "12")}},
      {"empty", {}},
      {"back again", {ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "12")}},
  };
  // The keys include addresses no thing has, and an empty adapter or address, which must miss in
  // both lookups.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"zw", "12"},     {"zw", "14"}, {"zw", "15"}, {"zigbee", "12"}, {"zigbee", "15"},
      {"zigbee", "14"}, {"zw", "13"}, {"", "12"},   {"zw", ""}};

  EXPECT_TRUE(store_->IndexedThings()->Things().empty());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Refresh(step.devices);
    const Things things = store_->Things();
    const std::shared_ptr<const ThingIndex> indexed = store_->IndexedThings();
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->Things(), things);
    // For every key, the index must give the same result as the list's own lookup, whether a hit
    // or a miss.
    for (const auto& [adapter, address] : keys) {
      EXPECT_EQ(indexed->GetByAddress(adapter, address), things.GetByAddress(adapter, address))
          << adapter << "/" << address;
    }
    for (const auto& t : things) {
      EXPECT_EQ(indexed->GetByAddress(t->AdapterName(), t->ThingAddress()),
                things.GetByAddress(t->AdapterName(), t->ThingAddress()));
    }
  }

  // A status recorded on the thing the index finds is the list's.
  const auto found = store_->IndexedThings()->GetByAddress("zigbee", "12");
  ASSERT_NE(found, nullptr);
  // Recording through the object the index found must change the list's thing, since both are the
  // same object.
  store_->RecordConnectivityStatus(*found, Up(), tosk::Time::FromUnix(7));
  EXPECT_EQ(store_->Things().GetByID("9")->Status(), Up());
}

// A snapshot handed out stays as it was while the store moves on.
TEST_F(StoreTest, IndexedSnapshotIsFixed) {
  Refresh({ZwDevice(21, 7, "12")});
  const auto before = store_->IndexedThings();
  // Without a refresh, two reads give the same pointer.
  EXPECT_EQ(store_->IndexedThings(), before);  // no change, no new snapshot
  // Moving the address causes a rebuild. The old snapshot must still map 12 to thing 7 and know
  // nothing of 13.
  Refresh({ZwDevice(21, 7, "13")});
  EXPECT_EQ(before->GetByAddress("zw", "12")->ThingID(), "7");
  EXPECT_EQ(before->GetByAddress("zw", "13"), nullptr);
  EXPECT_EQ(store_->IndexedThings()->GetByAddress("zw", "12"), nullptr);
  EXPECT_EQ(store_->IndexedThings()->GetByAddress("zw", "13")->ThingID(), "7");
}

TEST_F(StoreTest, RecordingOnAReplacedObjectReachesTheNewOne) {
  Refresh({ZwDevice(21, 7, "12")});
  const auto old_thing = store_->Things()[0];
  const auto old_adapter = store_->Adapters()[0];
  // Adding thing 8 changes the list, so thing 7 is rebuilt as a new object sharing the old one's
  // state.
  Refresh({ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13")});
  ASSERT_NE(store_->Things()[0], old_thing);

  // Both recordings go through the replaced objects; the checks below read the current ones.
  store_->RecordConnectivityStatus(*old_thing, Up(), tosk::Time::FromUnix(5));
  ASSERT_TRUE(store_->RecordAsyncReport(*old_adapter, tosk::Time::FromUnix(6)).has_value());
  EXPECT_EQ(store_->Things()[0]->Status(), Up());
  EXPECT_TRUE(store_->Adapters()[0]->AsyncReport());
  EXPECT_EQ(store_->Adapters()[0]->AsyncReportAt(), tosk::Time::FromUnix(6));
}

TEST_F(StoreTest, RecordsReportsPublishesAndPersistsOnChangeOnly) {
  Refresh({ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "ab")});
  auto zw = store_->Adapters().GetByName("zw");
  auto zigbee = store_->Adapters().GetByName("zigbee");
  // Two time-outs are recorded before the report, which must clear their count and time.
  zw->RecordAggregatedReportTimeout(MonotonicAt(1));
  zw->RecordAggregatedReportTimeout(MonotonicAt(2));

  ASSERT_TRUE(store_->RecordAggregatedReport(*zw, tosk::Time::FromUnix(10)).has_value());
  EXPECT_TRUE(zw->AggregatedReport());
  EXPECT_EQ(zw->AggregatedReportAt(), tosk::Time::FromUnix(10));
  EXPECT_EQ(zw->AggregatedReportTimeouts(), 0);
  EXPECT_EQ(zw->AggregatedReportTimeoutAt(), std::chrono::steady_clock::time_point());
  EXPECT_THAT(Published(), ElementsAre(AdapterEvent{"zw", "aggregated"}));
  // The first report turns on zw's aggregated flag, so State writes monitor.json once.
  EXPECT_EQ(fs_->Saves(), 1);
  EXPECT_EQ(dir_.ReadFile("monitor.json"),
            "{\n\t\"adapter_capabilities\": [\n"
            "\t\t{\n\t\t\t\"name\": \"zw\",\n\t\t\t\"aggregated_report\": true,\n"
            "\t\t\t\"async_report\": false\n\t\t},\n"
            "\t\t{\n\t\t\t\"name\": \"zigbee\",\n\t\t\t\"aggregated_report\": false,\n"
            "\t\t\t\"async_report\": false\n\t\t}\n\t]\n}");

  // Flags already set: recorded and published, but no write.
  ASSERT_TRUE(store_->RecordAggregatedReport(*zw, tosk::Time::FromUnix(20)).has_value());
  EXPECT_EQ(zw->AggregatedReportAt(), tosk::Time::FromUnix(20));
  EXPECT_THAT(Published(), ElementsAre(AdapterEvent{"zw", "aggregated"}));
  EXPECT_EQ(fs_->Saves(), 1);

  ASSERT_TRUE(store_->RecordAsyncReport(*zigbee, tosk::Time::FromUnix(30)).has_value());
  EXPECT_THAT(Published(), ElementsAre(AdapterEvent{"zigbee", "async"}));
  // zigbee's async flag turns on, so the file is written a second time.
  EXPECT_EQ(fs_->Saves(), 2);

  // A change of the adapter list is written at the next recording.
  Refresh({ZwDevice(21, 7, "12")});
  EXPECT_EQ(fs_->Saves(), 2);
  zw = store_->Adapters().GetByName("zw");
  ASSERT_TRUE(store_->RecordAggregatedReport(*zw, tosk::Time::FromUnix(40)).has_value());
  EXPECT_EQ(fs_->Saves(), 3);
  EXPECT_EQ(state_->GetAdapterCapabilities().size(), 1u);
}

TEST_F(StoreTest, EventMatchesTheAdapterWaitFilter) {
  Refresh({ZwDevice(21, 7, "12")});
  // Two waiters: one for the aggregated event, one for an async event that never comes.
  auto wait = manager_->WaitFor(5s, {WaitForAdapterEvent("zw", "aggregated")});
  auto other = manager_->WaitFor(50ms, {WaitForAdapterEvent("zw", "async")});
  ASSERT_TRUE(
      store_->RecordAggregatedReport(*store_->Adapters()[0], tosk::Time::FromUnix(1)).has_value());
  auto got = wait->RecvFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, nullptr);
  // The async waiter's 50ms runs out with no match, which shows as a present but null result.
  auto none = other->RecvFor(5s);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

TEST_F(StoreTest, SaveFailureStillRecordsAndPublishes) {
  Refresh({ZwDevice(21, 7, "12")});
  auto zw = store_->Adapters()[0];
  // Saves fail from here on. The report must still be recorded and published, and the error must
  // wrap the storage error.
  fs_->FailSaves(true);
  auto s = store_->RecordAsyncReport(*zw, tosk::Time::FromUnix(3));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().What().starts_with(
      "store: failed to update adapter capabilities: storage: cannot save a configuration file"))
      << s.error().What();
  EXPECT_TRUE(zw->AsyncReport());
  EXPECT_THAT(Published(), ElementsAre(AdapterEvent{"zw", "async"}));

  fs_->FailSaves(false);
  // Once saves work again, the next report leaves monitor.json on disk.
  ASSERT_TRUE(store_->RecordAsyncReport(*zw, tosk::Time::FromUnix(4)).has_value());
  EXPECT_TRUE(dir_.Exists("monitor.json"));
}

TEST_F(StoreTest, NewAdaptersStartFromTheStoredCapabilities) {
  Refresh({ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "ab")});
  auto zigbee = store_->Adapters().GetByName("zigbee");
  ASSERT_TRUE(store_->RecordAsyncReport(*zigbee, tosk::Time::FromUnix(1)).has_value());
  ASSERT_TRUE(store_->RecordAggregatedReport(*zigbee, tosk::Time::FromUnix(2)).has_value());
  // A time-out recorded here must not come back with the adapter.
  zigbee->RecordAggregatedReportTimeout(MonotonicAt(3));

  // Zigbee leaves and comes back: its stored flags, not its history.
  Refresh({ZwDevice(21, 7, "12")});
  Refresh({ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "ab")});
  zigbee = store_->Adapters().GetByName("zigbee");
  EXPECT_TRUE(zigbee->AggregatedReport());
  EXPECT_TRUE(zigbee->AsyncReport());
  EXPECT_TRUE(zigbee->AggregatedReportAt().IsZero());
  EXPECT_TRUE(zigbee->AsyncReportAt().IsZero());
  EXPECT_EQ(zigbee->AggregatedReportTimeouts(), 0);

  // After a restart the flags come back from monitor.json.
  Open();
  // ble has no stored capability, so it starts with false flags.
  Refresh({ZigbeeDevice(30, 9, "ab"),
           MakeDevice(50, 10, "ble-ad", "x1", {"/rt:dev/rn:ble/ad:1/sv:x/ad:x1_0"})});
  zigbee = store_->Adapters().GetByName("zigbee");
  EXPECT_TRUE(zigbee->AsyncReport());
  EXPECT_TRUE(zigbee->AggregatedReport());
  EXPECT_TRUE(zigbee->AsyncReportAt().IsZero());
  EXPECT_FALSE(store_->Adapters().GetByName("ble")->AggregatedReport());
}

TEST_F(StoreTest, ObserverFailureKeepsTheLists) {
  Refresh({ZwDevice(21, 7, "12")});
  const Things before = store_->Things();
  // The cause must stay reachable through Is after both layers of wrapping.
  tosk::Error cause("prime client: request timed out");
  observer_->SetError(cause);
  auto s = store_->Refresh(true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(),
            "store: failed to refresh devices: store: failed to retrieve devices from the prime "
            "observer: prime client: request timed out");
  EXPECT_TRUE(s.error().Is(cause));
  EXPECT_EQ(store_->Things(), before);
  // A failed refresh after a successful one leaves the store ready.
  EXPECT_TRUE(store_->IsReady());
}

TEST_F(StoreTest, RefreshWithoutForceOnlyAfterAFailure) {
  // The first refresh fails, so the store is not ready and Refresh(false) will retry.
  observer_->SetError(tosk::Error("down"));
  ASSERT_FALSE(store_->Refresh(true).has_value());
  EXPECT_FALSE(store_->IsReady());
  EXPECT_EQ(observer_->Calls(), 1);

  observer_->SetDevices({ZwDevice(21, 7, "12")});
  ASSERT_TRUE(store_->Refresh(false).has_value());  // retries
  EXPECT_EQ(observer_->Calls(), 2);
  EXPECT_TRUE(store_->IsReady());
  EXPECT_THAT(Ids(store_->Things()), ElementsAre("7"));

  // After a success Refresh(false) skips the observer; only force asks again.
  ASSERT_TRUE(store_->Refresh(false).has_value());  // nothing to do
  EXPECT_EQ(observer_->Calls(), 2);
  ASSERT_TRUE(store_->Refresh(true).has_value());
  EXPECT_EQ(observer_->Calls(), 3);
}

TEST_F(StoreTest, IsReadyWaitsForARunningRefreshButReadersDoNot) {
  Refresh({ZwDevice(21, 7, "12")});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch entered(1);
  // The hook blocks the observer call inside Prepare, which holds refresh_mu_ but not main_mu_,
  // until the promise is set.
  observer_->SetHook([&] {
    entered.count_down();
    released.wait();
  });
  observer_->SetDevices({ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13")});
  auto refresh = std::async(std::launch::async, [&] { return store_->Refresh(true); });
  // Waits until the refresh is inside the observer call, so the checks below run while it is
  // blocked.
  entered.wait();

  // The lists and recordings are free while the observer is asked.
  EXPECT_THAT(Ids(store_->Things()), ElementsAre("7"));
  store_->RecordConnectivityStatus(*store_->Things()[0], Up(), tosk::Time::FromUnix(1));
  ASSERT_TRUE(
      store_->RecordAsyncReport(*store_->Adapters()[0], tosk::Time::FromUnix(1)).has_value());

  // IsReady needs refresh_mu_, so it must still be pending after 50ms.
  auto ready = std::async(std::launch::async, [&] { return store_->IsReady(); });
  EXPECT_EQ(ready.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(ready.get());
  ASSERT_TRUE(refresh.get().has_value());
  observer_->SetHook(nullptr);

  // What was recorded during the refresh reached the new objects.
  EXPECT_THAT(Ids(store_->Things()), ElementsAre("7", "8"));
  EXPECT_EQ(store_->Things()[0]->Status(), Up());
  EXPECT_TRUE(store_->Adapters()[0]->AsyncReport());
}

TEST_F(StoreTest, ConcurrentRefreshesRecordingsAndQueries) {
  const framework::prime::Devices a{ZwDevice(21, 7, "12"), ZigbeeDevice(30, 9, "ab")};
  const framework::prime::Devices b{ZwDevice(21, 7, "13"), ZwDevice(22, 8, "14")};
  Refresh(a);
  // Unsubscribing keeps the thousands of events from filling the test's queue.
  manager_->Unsubscribe("test");  // thousands of events follow
  std::atomic<bool> stop{false};
  std::atomic<int> recordings{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    // At least 200 refreshes, and on until the recorders have had their
    // turns (a slow or emulated machine may start them late).
    for (int i = 0; i < 200 || (recordings < 30 && i < 200000); ++i) {
      // Alternating a and b moves thing 7's address, adds and drops thing 8, and makes zigbee come
      // and go.
      observer_->SetDevices(i % 2 ? a : b);
      EXPECT_TRUE(store_->Refresh(true).has_value());
    }
    stop = true;
  });
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      int64_t n = 0;
      while (!stop) {
        for (const auto& adapter : store_->Adapters()) {
          (void)store_->RecordAggregatedReport(*adapter, tosk::Time::FromUnix(++n));
          adapter->RecordAggregatedReportTimeout(MonotonicAt(n));
        }
        for (const auto& thing : store_->Things()) {
          store_->RecordConnectivityStatus(*thing, Up(std::to_string(w)), tosk::Time::FromUnix(n));
          (void)thing->Report();
        }
        ++recordings;
        (void)store_->IsReady();
      }
    });
  }
  // Clearing the vector joins every thread. The refresher sets stop when it ends, which lets the
  // recorders finish.
  threads.clear();
  // Thing 7 stayed in every list: it kept a status all along.
  auto seven = store_->Things().GetByID("7");
  ASSERT_NE(seven, nullptr);
  EXPECT_TRUE(seven->Status().has_value());
  // zw is in both lists, so the flag the recorders set survives every rebuild.
  EXPECT_TRUE(store_->Adapters().GetByName("zw")->AggregatedReport());
}

}  // namespace
}  // namespace vardel
