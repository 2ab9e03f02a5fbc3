/*
 * Tests how NewDetectionInput parses device event topics and each path DetectDevice takes. The
 * fixture holds fake observer, bus and event manager objects plus a config service loaded from a
 * temporary directory. Each detection runs on its own async thread with a token from one shared
 * stop source. A test can therefore stop a detection, wait on its future with a bound, and inspect
 * publications, observer read counts and subscriptions while it runs. Delays of tens of
 * milliseconds keep the timing checks short.
 */
#include "src/internal/ghost/detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/prime/observer/event.h"
#include "src/internal/ghost/test_fakes.h"
#include "testing/fake_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tosk/address.h"
#include "tosk/log.h"

namespace vardel::ghost {
namespace {

using namespace std::chrono_literals;
using framework::prime::observer::ComponentEvent;
using framework::prime::observer::RefreshEvent;
using testing::CountingManager;
using testing::DevicesWith;
using testing::FakeObserver;
using testing::FieldOf;
using tosk::WaitUntil;
using tosk::log::Level;

TEST(DetectionInputTest, FromTheDeviceEventTopic) {
  struct Case {
    std::string topic;
    DetectionInput want;
    std::string adapter_service;
  };
  // The cases cover a service address cut at its first "_", one without "_", one starting with "_"
  // (empty thing address), a topic with an extra leading segment, and the case-sensitive "zw"
  // mapping.
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:S/ad:7_1",
       {"/rt:dev/rn:zw/ad:1/sv:S/ad:7_1", "zw", "1", "7", "S"},
       "zwave-ad"},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0_3",
       {"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0_3", "zw", "1", "12", "sensor_temp"},
       "zwave-ad"},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:2a",
       {"/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:2a", "zigbee", "1", "2a", "out_bin_switch"},
       "zigbee"},
      {"site7/pt:j1/mt:evt/rt:dev/rn:zwave/ad:2/sv:S/ad:_5",
       {"/rt:dev/rn:zwave/ad:2/sv:S/ad:_5", "zwave", "2", "", "S"},
       "zwave"},
      {"pt:j1/mt:evt/rt:dev/rn:ZW/ad:1/sv:S/ad:3_0",
       {"/rt:dev/rn:ZW/ad:1/sv:S/ad:3_0", "ZW", "1", "3", "S"},
       "ZW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto address = tosk::NewAddressFromString(c.topic);
    ASSERT_TRUE(address.has_value());
    const DetectionInput got = NewDetectionInput(*address);
    EXPECT_EQ(got.service_address, c.want.service_address);
    EXPECT_EQ(got.adapter_name, c.want.adapter_name);
    EXPECT_EQ(got.adapter_address, c.want.adapter_address);
    EXPECT_EQ(got.thing_address, c.want.thing_address);
    EXPECT_EQ(got.device_service, c.want.device_service);
    EXPECT_EQ(got.AdapterService(), c.adapter_service);
  }
}

DetectionInput InputFor(const std::string& topic) {
  auto address = tosk::NewAddressFromString(topic);
  EXPECT_TRUE(address.has_value());
  return NewDetectionInput(*address);
}

// kAddr is the service address NewDetectionInput builds from kTopic, the form DevicesWith needs to
// make that device present.
const std::string kTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:S/ad:7_1";
const std::string kAddr = "/rt:dev/rn:zw/ad:1/sv:S/ad:7_1";

class DetectorTest : public ::testing::Test {
 protected:
  // Stopping first lets any detection still sleeping or waiting return. Every future is then
  // awaited, so no thread outlives the fixture members it uses.
  ~DetectorTest() override {
    // A failed test must not leave a detection waiting for an hour.
    stop_.request_stop();
    for (auto& r : runs_) r.wait();
  }

  void Make(const std::string& delay) {
    // The JSON sets only ghost_detection.ostrel_delay, and the detector is created after the
    // config so it reads that delay.
    cfg_ = testing::LoadConfig(dir_, R"({"ghost_detection": {"ostrel_delay": ")" + delay + "\"}}");
    detector_ = NewDetector(cfg_, bus_, manager_, observer_);
  }

  // Runs a detection on a thread of its own.
  std::shared_future<tosk::Status> Run(DetectionInput input) {
    // The token is taken when Run is called, so a detection keeps the stop source of that moment
    // even if stop_ is replaced later.
    auto f = std::async(std::launch::async, [this, input, stop = stop_.get_token()] {
               return detector_->DetectDevice(input, stop);
             }).share();
    runs_.push_back(f);
    return f;
  }

  // The outcome of `run`, failing the test when it takes over 5 seconds.
  tosk::Status Result(const std::shared_future<tosk::Status>& run) {
    // The bound makes a hanging detection fail the test instead of blocking it; the destructor
    // still stops it and waits for it.
    if (run.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the detection did not end";
      return tosk::Fail("did not end");
    }
    return run.get();
  }

  // Makes the wait after the request last an hour, so that only a device
  // change can end it in time.
  void LongWaitAfterRequest() {
    // The responder runs during the publish, before DetectDevice computes its deadline. That
    // deadline is therefore an hour away, while the initial sleep has already used the short
    // delay.
    bus_.SetResponder([this](const tosk::FakeBus::Publication&) {
      ASSERT_TRUE(cfg_->SetGhostDetectionOstrelDelay(1h).has_value());
    });
  }

  void PublishDeviceEvent(const std::string& command) {
    manager_->Publish(std::make_shared<ComponentEvent>("device", command, 1));
  }

  tosk::log::ScopedCapture cap_;
  tosk::TempDir dir_;
  std::shared_ptr<config::Service> cfg_;
  std::shared_ptr<FakeObserver> observer_ = std::make_shared<FakeObserver>();
  tosk::FakeBus bus_;
  std::shared_ptr<CountingManager> manager_ = std::make_shared<CountingManager>();
  std::shared_ptr<Detector> detector_;
  std::stop_source stop_;
  std::vector<std::shared_future<tosk::Status>> runs_;
};

TEST_F(DetectorTest, DeviceStoredDuringTheDelayNeedsNoRequest) {
  // The 30ms delay gives this thread time to set the devices before the detection's first look.
  Make("30ms");
  const auto start = std::chrono::steady_clock::now();
  auto run = Run(InputFor(kTopic));
  // ostrel stores the device while the detector waits.
  observer_->SetDevices(DevicesWith({kAddr}));
  EXPECT_TRUE(Result(run).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // No publish and no subscription show the detection ended right after its first look.
  EXPECT_TRUE(bus_.Publications().empty());
  EXPECT_TRUE(manager_->SubscriberIDs().empty());
}

TEST_F(DetectorTest, RequestsTheInclusionReport) {
  struct Case {
    std::string topic;
    std::string want_topic;
    std::string want_service;
    std::string want_value;
  };
  const Case cases[] = {
      {kTopic, "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", "zwave-ad", "7"},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:2/sv:S/ad:1f", "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:2",
       "zigbee", "1f"},
  };
  // The delay is short and no device is ever set, so each run times out after publishing exactly
  // one request; `before` isolates that run's publication.
  Make("10ms");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const size_t before = bus_.Publications().size();
    auto st = Result(Run(InputFor(c.topic)));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kErrInclusionReportTimeout));
    auto published = bus_.Publications();
    ASSERT_EQ(published.size(), before + 1);
    const auto& p = published.back();
    EXPECT_EQ(p.address->ToString(), c.want_topic);
    EXPECT_EQ(p.message.type, "cmd.thing.get_inclusion_report");
    EXPECT_EQ(p.message.service, c.want_service);
    EXPECT_EQ(p.message.ValueType(), "string");
    // The string value is the thing address, the part of the service address before "_".
    EXPECT_EQ(p.message.GetStringValue().value_or("?"), c.want_value);
    EXPECT_FALSE(p.message.properties.has_value());
    EXPECT_FALSE(p.message.tags.has_value());
    EXPECT_EQ(p.message.correlation_id, "");
    EXPECT_EQ(p.message.source, "") << "the transport fills in the source";
  }
}

TEST_F(DetectorTest, DeviceAddedAfterTheRequestEndsTheDetection) {
  Make("10ms");
  LongWaitAfterRequest();
  auto run = Run(InputFor(kTopic));
  ASSERT_TRUE(WaitUntil([&] { return bus_.Publications().size() == 1; }));
  ASSERT_EQ(observer_->Calls(), 1);
  auto active = manager_->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active.begin()->first.size(), 36u) << "a UUID as subscriber ID";
  EXPECT_EQ(active.begin()->second, kDeviceChangeBuffer);

  // Events of other components pass the filter by, a device change without
  // the device lets the detection wait on.
  manager_->Publish(std::make_shared<ComponentEvent>("thing", "add", 4));
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"room"}));
  PublishDeviceEvent("edit");
  ASSERT_TRUE(WaitUntil([&] { return observer_->Calls() == 2; }));
  // Still running after 20ms shows that a device change without the device does not end the wait.
  EXPECT_EQ(run.wait_for(20ms), std::future_status::timeout);

  observer_->SetDevices(DevicesWith({"/rt:dev/rn:zw/ad:1/sv:S/ad:8_1", kAddr}));
  PublishDeviceEvent("add");
  auto st = Result(run);
  EXPECT_TRUE(st.has_value()) << st.error().What();
  // The three reads are the first look, the edit and the add. The detection returned on the add,
  // so it made no final look.
  EXPECT_EQ(observer_->Calls(), 3);
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, DeviceRefreshAlsoEndsTheDetection) {
  Make("10ms");
  LongWaitAfterRequest();
  auto run = Run(InputFor(kTopic));
  ASSERT_TRUE(WaitUntil([&] { return bus_.Publications().size() == 1; }));
  observer_->SetDevices(DevicesWith({kAddr}));
  // A RefreshEvent naming "device" also passes the filter and triggers the read that finds the
  // device.
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
  EXPECT_TRUE(Result(run).has_value());
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, DeviceWithoutAnnouncementIsFoundAtTheEnd) {
  // The change announcement was lost (a full queue): the last look finds
  // the device anyway.
  Make("40ms");
  // The devices appear at publish time, but no event is sent, so only the look after the deadline
  // can find them.
  bus_.SetResponder(
      [this](const tosk::FakeBus::Publication&) { observer_->SetDevices(DevicesWith({kAddr})); });
  const auto start = std::chrono::steady_clock::now();
  auto st = Result(Run(InputFor(kTopic)));
  EXPECT_TRUE(st.has_value()) << st.error().What();
  // 80ms is the 40ms initial sleep plus the full 40ms wait; the two reads are the first look and
  // the final one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms) << "found at the end of the wait";
  EXPECT_EQ(observer_->Calls(), 2);
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, NoDeviceWithinTheDelayTimesOut) {
  Make("40ms");
  const auto start = std::chrono::steady_clock::now();
  auto run = Run(InputFor(kTopic));
  ASSERT_TRUE(WaitUntil([&] { return bus_.Publications().size() == 1; }));
  // The delete causes one read that finds nothing. The deadline is not extended, so the run still
  // ends after about two delays.
  PublishDeviceEvent("delete");  // some other device changes
  auto st = Result(run);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "inclusion report timeout");
  EXPECT_TRUE(st.error().Is(kErrInclusionReportTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  // One subscriber ID was registered and none remains active, so the timeout path unsubscribed.
  EXPECT_EQ(manager_->SubscriberIDs().size(), 1u);
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, PublishFailure) {
  Make("10ms");
  const tosk::Error down("broker down");
  // The failing publish comes after subscribing, so one subscription is made and must be removed
  // on the error return.
  bus_.FailPublish(down);
  auto st = Result(Run(InputFor(kTopic)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "failed to request inclusion report: broker down");
  EXPECT_TRUE(st.error().Is(down));
  EXPECT_EQ(manager_->SubscriberIDs().size(), 1u);
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, ObserverFailureCountsAsNotFound) {
  Make("10ms");
  // Every read fails, so both looks count as not found, the request is still published and the run
  // times out.
  observer_->SetError(tosk::Error("ostrel busy"));
  auto st = Result(Run(InputFor(kTopic)));
  EXPECT_TRUE(!st.has_value() && st.error().Is(kErrInclusionReportTimeout));
  EXPECT_EQ(bus_.Publications().size(), 1u) << "the adapter is asked anyway";
  bool logged = false;
  for (const auto& r : cap_.Captured().Records()) {
    if (r.message == "ghost device detector: failed to get devices from prime observer") {
      logged = true;
      EXPECT_EQ(r.level, Level::kError);
      EXPECT_EQ(FieldOf(r, "error"), "ostrel busy");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(DetectorTest, StopEndsTheDetectionEarly) {
  // While giving ostrel time: nothing subscribed yet.
  Make("1h");
  auto first = Run(InputFor(kTopic));
  // The 10ms sleep lets the detection enter its hour-long initial sleep before the stop.
  std::this_thread::sleep_for(10ms);
  stop_.request_stop();
  auto st = Result(first);
  EXPECT_TRUE(!st.has_value() && st.error().Is(kErrDetectionCancelled));
  EXPECT_TRUE(manager_->SubscriberIDs().empty());

  // While waiting for the device: the subscription goes.
  stop_ = std::stop_source();
  ASSERT_TRUE(cfg_->SetGhostDetectionOstrelDelay(10ms).has_value());
  LongWaitAfterRequest();
  auto second = Run(InputFor(kTopic));
  ASSERT_TRUE(WaitUntil([&] { return manager_->Active().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return bus_.Publications().size() == 1; }));
  // Stopped while waiting in RecvFor, after both the subscription and the publication exist.
  stop_.request_stop();
  st = Result(second);
  EXPECT_TRUE(!st.has_value() && st.error().Is(kErrDetectionCancelled));
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, SubscriptionRemovedWhenTheObserverThrows) {
  Make("10ms");
  // Throwing starts after the publish, so the exception leaves from an observer read after
  // subscribing, and the SubscriptionGuard destructor must still unsubscribe.
  bus_.SetResponder([this](const tosk::FakeBus::Publication&) { observer_->SetThrow(true); });
  auto run = Run(InputFor(kTopic));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(run.get(), std::runtime_error);
  EXPECT_EQ(manager_->SubscriberIDs().size(), 1u);
  EXPECT_TRUE(manager_->Active().empty());
}

TEST_F(DetectorTest, DetectionsRunSideBySide) {
  Make("10ms");
  LongWaitAfterRequest();
  const std::string other_topic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:S/ad:5";
  // Both read the short delay before either request makes it long.
  observer_->SetHook([this] { WaitUntil([this] { return observer_->Calls() >= 2; }); });
  auto a = Run(InputFor(kTopic));
  auto b = Run(InputFor(other_topic));
  ASSERT_TRUE(WaitUntil([&] { return bus_.Publications().size() == 2; }));
  const auto ids = manager_->SubscriberIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(manager_->Active().size(), 2u);

  // The first device arrives: only its detection ends.
  observer_->SetDevices(DevicesWith({kAddr}));
  PublishDeviceEvent("add");
  EXPECT_TRUE(Result(a).has_value());
  // b also receives the add and reads, but its address is absent, so it keeps waiting.
  EXPECT_EQ(b.wait_for(20ms), std::future_status::timeout);
  observer_->SetDevices(DevicesWith({kAddr, "/rt:dev/rn:zigbee/ad:1/sv:S/ad:5"}));
  PublishDeviceEvent("add");
  EXPECT_TRUE(Result(b).has_value());
  EXPECT_TRUE(manager_->Active().empty());
}

}  // namespace
}  // namespace vardel::ghost
