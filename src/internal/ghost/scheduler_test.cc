#include "src/internal/ghost/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "src/internal/ghost/routing.h"
#include "src/internal/ghost/test_fakes.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/address.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace vardel::ghost {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::DevicesWith;
using testing::FakeDetector;
using testing::FakeObserver;
using testing::FieldOf;
using tosk::WaitUntil;
using tosk::log::Level;

constexpr char kFailedToDetect[] = "ghost device detector: failed to detect device";
constexpr char kFailedToSchedule[] = "ghost device detector: failed to schedule detection";
constexpr char kFailedToEnqueue[] =
    "ghost device detector: failed to enqueue incoming device event";

// The threads of this process now.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The service address of the n-th device of a flood, and an event from it.
std::string FloodAddress(int n) { return "/rt:dev/rn:zw/ad:1/sv:S/ad:" + std::to_string(n); }
tosk::Message FloodEvent(int n) {
  tosk::Message m;
  m.topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:S/ad:" + std::to_string(n);
  auto address = tosk::NewAddressFromString(m.topic);
  EXPECT_TRUE(address.has_value());
  m.addr = std::make_shared<const tosk::Address>(*address);
  m.payload = std::make_shared<const tosk::ToskMessage>(tosk::NewStringMessage(
      "evt.sensor.report", "S", "21.5", std::nullopt, std::nullopt, nullptr));
  return m;
}

DetectionInput Input(const std::string& service_address) {
  DetectionInput in;
  in.service_address = service_address;
  in.adapter_name = "zw";
  in.adapter_address = "1";
  in.thing_address = "7";
  in.device_service = "S";
  return in;
}

std::string Settings(int buffer, int workers) {
  return fmt::format(
      R"({{"mqtt_router_buffer_size": {}, "ghost_detection": {{"workers": {},
          "initial_backoff": "10s", "repeated_backoff": "15m0s", "final_backoff": "24h0m0s"}}}})",
      buffer, workers);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void Make(int buffer, int workers, std::size_t max_tracked = kMaxTrackedAddresses) {
    cfg_ = testing::LoadConfig(dir_, Settings(buffer, workers));
    scheduler_ = NewDetectionScheduler(cfg_->Current(), observer_, detector_,
                                       SchedulerOptions{&clock_, max_tracked});
  }

  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }

  // The warnings of failed detections of `addr` logged so far.
  int Failures(const std::string& addr) {
    int n = 0;
    for (const auto& r : cap_.Captured().Records()) {
      if (r.message == kFailedToDetect && FieldOf(r, "service-address") == addr) ++n;
    }
    return n;
  }

  // Fails the running detection of `addr` and waits until the scheduler has
  // recorded it as the n-th failure.
  void FailDetection(const std::string& addr, int n) {
    const int before = Failures(addr);
    detector_->Finish(addr, tosk::Fail("adapter silent"));
    ASSERT_TRUE(WaitUntil([&] { return Failures(addr) > before; }));
    for (const auto& r : cap_.Captured().Records()) {
      if (r.message == kFailedToDetect && FieldOf(r, "service-address") == addr &&
          FieldOf(r, "failures") == std::to_string(n)) {
        EXPECT_EQ(r.level, Level::kWarn);
        EXPECT_EQ(FieldOf(r, "error"), "adapter silent");
        return;
      }
    }
    ADD_FAILURE() << "no failure " << n << " logged for " << addr;
  }

  // Schedules a detection of a fresh address, waits until the (single)
  // worker has started it and ends it: every input queued before it has
  // then been handled.
  void Drain() {
    const std::string addr = "/rt:dev/rn:zw/ad:1/sv:drain/ad:" + std::to_string(++drains_);
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
    ASSERT_TRUE(detector_->WaitForCalls(addr, 1));
    detector_->Finish(addr, tosk::Ok());
  }

  tosk::log::ScopedCapture cap_;
  tosk::TempDir dir_;
  tosk::ManualClock clock_;  // outlives the scheduler
  std::shared_ptr<config::Service> cfg_;
  std::shared_ptr<FakeObserver> observer_ = std::make_shared<FakeObserver>();
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  std::shared_ptr<DetectionScheduler> scheduler_;
  int drains_ = 0;
};

TEST(DetectionQueueCapacityTest, EightTenthsOfTheRouterBuffer) {
  struct Case {
    int32_t buffer;
    std::size_t want;
  };
  const Case cases[] = {
      {10, 8}, {1, 0},    {0, 0},
      {2, 1},  {5, 4},    {100, 80},
      {-1, 8}, {-100, 8}, {std::numeric_limits<int32_t>::max(), 1717986917},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectionQueueCapacity(c.buffer), c.want) << "buffer " << c.buffer;
  }
}

TEST_F(SchedulerTest, QueueFillsWhileStoppedAndDrainsAfterStart) {
  Make(10, 1);
  for (int i = 0; i < 8; ++i) {
    auto st = scheduler_->ScheduleDetection(Input("/a/" + std::to_string(i)));
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().What();
  }
  auto full = scheduler_->ScheduleDetection(Input("/a/8"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().What(), "queue is full");
  EXPECT_TRUE(full.error().Is(kErrQueueFull));
  EXPECT_EQ(observer_->Calls(), 0) << "nothing is taken while stopped";

  ASSERT_TRUE(scheduler_->Start().has_value());
  for (int i = 0; i < 8; ++i) {
    const std::string addr = "/a/" + std::to_string(i);
    ASSERT_TRUE(detector_->WaitForCalls(addr, 1)) << addr;
    detector_->Finish(addr, tosk::Ok());
  }
  EXPECT_EQ(detector_->Calls("/a/8"), 0);
  EXPECT_TRUE(scheduler_->Stop().has_value());
}

TEST_F(SchedulerTest, NegativeSettingsNeitherCrashNorHang) {
  // A negative buffer stands for the router's default (10), a negative
  // worker count for none.
  Make(-5, -3);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/n/" + std::to_string(i))).has_value());
  }
  EXPECT_FALSE(scheduler_->ScheduleDetection(Input("/n/8")).has_value());

  auto stopped = std::async(std::launch::async, [&] {
    EXPECT_TRUE(scheduler_->Start().has_value());
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(scheduler_->Stop().has_value());
  });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(observer_->Calls(), 0) << "without workers nothing is taken";
  EXPECT_EQ(detector_->TotalCalls(), 0);
}

TEST_F(SchedulerTest, ZeroWorkersTakeNothing) {
  Make(10, 0);
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/z")).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(observer_->Calls(), 0);
  EXPECT_TRUE(scheduler_->Stop().has_value());
}

TEST_F(SchedulerTest, BufferOfOneHandsOverOnlyToAWaitingWorker) {
  Make(1, 1);
  EXPECT_FALSE(scheduler_->ScheduleDetection(Input("/r")).has_value())
      << "no worker is waiting while stopped";
  ASSERT_TRUE(scheduler_->Start().has_value());
  // Once the worker waits in the queue, the hand-over succeeds.
  ASSERT_TRUE(WaitUntil([&] { return scheduler_->ScheduleDetection(Input("/r")).has_value(); }));
  ASSERT_TRUE(detector_->WaitForCalls("/r", 1));
  detector_->Finish("/r", tosk::Ok());
}

TEST_F(SchedulerTest, KnownAddressIsDropped) {
  Make(10, 1);
  const std::string known = "/rt:dev/rn:zw/ad:1/sv:S/ad:7_1";
  // The list also holds a null device and a null service entry: they are
  // passed over.
  observer_->SetDevices(DevicesWith({"/rt:dev/rn:zw/ad:1/sv:other/ad:7_1", known}));
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input(known)).has_value());
  Drain();
  EXPECT_EQ(detector_->Calls(known), 0);

  // Once the device is gone, its address is a ghost.
  observer_->SetDevices(DevicesWith({}));
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input(known)).has_value());
  ASSERT_TRUE(detector_->WaitForCalls(known, 1));
  detector_->Finish(known, tosk::Ok());
}

TEST_F(SchedulerTest, OneRunningDetectionPerAddress) {
  Make(10, 2);
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/a")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/a", 1));
  // The second worker is the only one free: it handles the inputs in order.
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/a")).has_value());
  Drain();
  EXPECT_EQ(detector_->Calls("/a"), 1) << "the second event for /a is dropped";
  EXPECT_EQ(detector_->MaxRunning("/a"), 1);
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/b")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/b", 1)) << "another address runs beside it";

  detector_->Finish("/a", tosk::Ok());
  detector_->Finish("/b", tosk::Ok());
  // After a success the address starts afresh (no back-off).
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(scheduler_->ScheduleDetection(Input("/a")).has_value());
    return detector_->WaitForCalls("/a", 2, 5ms);
  }));
  detector_->Finish("/a", tosk::Ok());
}

TEST_F(SchedulerTest, BackoffGrowsInThreeSteps) {
  Make(10, 1);
  ASSERT_TRUE(scheduler_->Start().has_value());
  const std::string addr = "/rt:dev/rn:zw/ad:1/sv:S/ad:9_0";
  // The pause after the n-th failure in a row.
  const std::chrono::nanoseconds pause[] = {10s, 10s, 10s, 15min, 15min, 15min, 24h, 24h};
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(detector_->WaitForCalls(addr, n));
    FailDetection(addr, n);
    // Within the pause the event is dropped ...
    Advance(pause[n - 1] - 1ns);
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
    Drain();
    EXPECT_EQ(detector_->Calls(addr), n);
    // ... and the first one after it starts a new detection.
    Advance(1ns);
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
  }
  ASSERT_TRUE(detector_->WaitForCalls(addr, 9));
  detector_->Finish(addr, tosk::Ok());
}

TEST_F(SchedulerTest, SuccessStartsTheCountAfresh) {
  Make(10, 1);
  ASSERT_TRUE(scheduler_->Start().has_value());
  const std::string addr = "/s";
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
    ASSERT_TRUE(detector_->WaitForCalls(addr, n));
    FailDetection(addr, n);
    Advance(24h);
  }
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
  ASSERT_TRUE(detector_->WaitForCalls(addr, 5));
  detector_->Finish(addr, tosk::Ok());
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
    return detector_->WaitForCalls(addr, 6, 5ms);
  })) << "no back-off after a success";
  FailDetection(addr, 1);
  // The initial back-off again, not the repeated one.
  Advance(10s);
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
  ASSERT_TRUE(detector_->WaitForCalls(addr, 7));
  detector_->Finish(addr, tosk::Ok());
}

TEST_F(SchedulerTest, ObserverFailureIsLoggedAndTheWorkerGoesOn) {
  Make(10, 1);
  ASSERT_TRUE(scheduler_->Start().has_value());
  observer_->SetError(tosk::Error("ostrel unreachable"));
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/o")).has_value());
  ASSERT_TRUE(WaitUntil([&] { return cap_.Captured().Has(kFailedToSchedule, Level::kError); }));
  for (const auto& r : cap_.Captured().Records()) {
    if (r.message == kFailedToSchedule) {
      EXPECT_EQ(FieldOf(r, "error"), "failed to get devices: ostrel unreachable");
    }
  }

  observer_->SetError(std::nullopt);
  observer_->SetThrow(true);
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/o")).has_value());
  ASSERT_TRUE(WaitUntil([&] { return cap_.Captured().CountPrefix(kFailedToSchedule) == 2; }));

  observer_->SetThrow(false);
  Drain();
  EXPECT_EQ(detector_->Calls("/o"), 0) << "failed lookups start no detection";
}

TEST_F(SchedulerTest, DetectorPanicCountsAsFailure) {
  Make(10, 1);
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/p")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/p", 1));
  detector_->FinishWithPanic("/p");
  ASSERT_TRUE(WaitUntil([&] { return Failures("/p") == 1; }));
  Advance(10s);
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/p")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/p", 2)) << "the address is not stuck as running";
  detector_->Finish("/p", tosk::Ok());
}

TEST_F(SchedulerTest, StartAndStopRepeat) {
  Make(10, 1);
  EXPECT_TRUE(scheduler_->Stop().has_value()) << "Stop without Start does nothing";
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->Start().has_value());

  // A second Start started no second worker: with the observer held, only
  // one input is being looked up at a time.
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  observer_->SetHook([&] {
    most = std::max(most.load(), ++inside);
    while (!release) std::this_thread::sleep_for(1ms);
    --inside;
  });
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/x")).has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/y")).has_value());
  ASSERT_TRUE(WaitUntil([&] { return inside == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(most, 1);
  release = true;
  observer_->SetHook(nullptr);
  for (const char* a : {"/x", "/y"}) {
    ASSERT_TRUE(detector_->WaitForCalls(a, 1)) << a;
    detector_->Finish(a, tosk::Ok());
  }

  ASSERT_TRUE(scheduler_->Stop().has_value());
  ASSERT_TRUE(scheduler_->Stop().has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/z")).has_value());
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/z", 1)) << "a restarted scheduler works again";
  detector_->Finish("/z", tosk::Ok());
}

TEST_F(SchedulerTest, StopCancelsRunningDetectionsAndKeepsTheirCounts) {
  Make(10, 2);
  ASSERT_TRUE(scheduler_->Start().has_value());
  // "/f" has failed once before.
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/f")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/f", 1));
  FailDetection("/f", 1);
  Advance(10s);
  for (const char* a : {"/d", "/f"}) {
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(a)).has_value());
  }
  ASSERT_TRUE(detector_->WaitForCalls("/d", 1));
  ASSERT_TRUE(detector_->WaitForCalls("/f", 2));

  auto stopped = std::async(std::launch::async, [&] { return scheduler_->Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop ends the detections";
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_EQ(detector_->Cancelled(), 2);
  EXPECT_EQ(detector_->TotalRunning(), 0);
  EXPECT_EQ(Failures("/d"), 0) << "a cancelled detection is no failure";
  EXPECT_EQ(Failures("/f"), 1);
  EXPECT_EQ(scheduler_->TrackedAddresses(), 1u) << "only /f has failures to remember";

  // After a restart both are detected again; /f goes on counting from 1.
  ASSERT_TRUE(scheduler_->Start().has_value());
  for (const char* a : {"/d", "/f"}) {
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(a)).has_value());
  }
  ASSERT_TRUE(detector_->WaitForCalls("/d", 2));
  ASSERT_TRUE(detector_->WaitForCalls("/f", 3));
  detector_->Finish("/d", tosk::Ok());
  FailDetection("/f", 2);
}

TEST_F(SchedulerTest, DestructionCancelsAndJoinsRunningDetections) {
  Make(10, 3);
  ASSERT_TRUE(scheduler_->Start().has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/e1")).has_value());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/e2")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/e1", 1));
  ASSERT_TRUE(detector_->WaitForCalls("/e2", 1));
  // A worker whose detection has ended waits for the next input.
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/e3")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/e3", 1));
  detector_->Finish("/e3", tosk::Ok());

  std::weak_ptr<DetectionScheduler> weak = scheduler_;
  auto destroyed = std::async(std::launch::async, [s = std::move(scheduler_)]() mutable {
    s.reset();  // not running: the destructor returns once the threads ended
  });
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(detector_->Cancelled(), 2);
  EXPECT_EQ(detector_->Running("/e1") + detector_->Running("/e2"), 0);
  EXPECT_EQ(Failures("/e1") + Failures("/e2"), 0) << "a cancelled detection is no failure";
}

TEST_F(SchedulerTest, FloodRunsAtMostWorkersDetectionsAndRefusesTheRest) {
  constexpr int kWorkers = 3;
  constexpr int kQueue = 8;  // a router buffer of 10
  constexpr int kFlood = 500;
  Make(10, kWorkers);
  const int threads_before = ThreadCount();
  ASSERT_TRUE(scheduler_->Start().has_value());
  auto route = RouteDeviceEvent(scheduler_);

  // Every worker runs a detection that waits for the adapter ...
  for (int i = 0; i < kWorkers; ++i) framework::router::Answer(route, FloodEvent(i));
  ASSERT_TRUE(detector_->WaitForRunning(kWorkers));
  // ... while events of other unknown devices pour in.
  for (int i = kWorkers; i < kWorkers + kFlood; ++i)
    framework::router::Answer(route, FloodEvent(i));

  std::this_thread::sleep_for(20ms);  // room for a detection that should not start
  EXPECT_EQ(detector_->TotalRunning(), kWorkers);
  EXPECT_LE(ThreadCount(), threads_before + kWorkers) << "no thread per detection";
  EXPECT_EQ(cap_.Captured().CountPrefix(kFailedToEnqueue), std::size_t{kFlood - kQueue})
      << "events beyond the queue are dropped with a warning";
  for (const auto& r : cap_.Captured().Records()) {
    if (r.message == kFailedToEnqueue) {
      EXPECT_EQ(FieldOf(r, "error"), "queue is full");
    }
  }

  // The adapter stays silent: the queued ones run in turn, in order.
  for (int i = 0; i < kWorkers + kFlood; ++i) {
    detector_->Finish(FloodAddress(i), tosk::Fail("adapter silent"));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return cap_.Captured().CountPrefix(kFailedToDetect) == std::size_t{kWorkers + kQueue};
  }));
  EXPECT_LE(detector_->MaxTotalRunning(), kWorkers);
  for (int i = 0; i < kWorkers + kQueue; ++i) {
    EXPECT_EQ(detector_->Calls(FloodAddress(i)), 1) << i;
  }
  EXPECT_EQ(detector_->TotalCalls(), kWorkers + kQueue);
  EXPECT_EQ(scheduler_->TrackedAddresses(), std::size_t{kWorkers + kQueue});
  EXPECT_LE(ThreadCount(), threads_before + kWorkers);
}

// A quiet scheduler holds no thread: its workers start with the requests
// (and, as the queue then has room, none is needed to take the hand-over).
TEST_F(SchedulerTest, QuietSchedulerHoldsNoThread) {
  Make(10, 3);
  const std::set<pid_t> before = tosk::ThreadIds();
  ASSERT_TRUE(scheduler_->Start().has_value());
  EXPECT_TRUE(tosk::ThreadsSince(before).empty());
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/q")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/q", 1));
  detector_->Finish("/q", tosk::Ok());
  EXPECT_LE(tosk::ThreadsSince(before).size(), 2u) << "the worker running it and one waiting";
  ASSERT_TRUE(scheduler_->Stop().has_value());
  // A joined thread may stay listed a moment longer (under an emulator).
  EXPECT_TRUE(WaitUntil([&] { return tosk::ThreadsSince(before).empty(); }));
}

TEST_F(SchedulerTest, WorkersAreCutToTheMost) {
  Make(10, 1000);
  EXPECT_TRUE(cap_.Captured().Has("ghost device detector: too many workers, using the most allowed",
                                  Level::kWarn));
  const int threads_before = ThreadCount();
  ASSERT_TRUE(scheduler_->Start().has_value());
  EXPECT_LE(ThreadCount(), threads_before + kMaxWorkers);
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/w")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/w", 1)) << "the workers there are work";
  detector_->Finish("/w", tosk::Ok());
}

TEST_F(SchedulerTest, FailingAddressIsForgottenLongAfterItsBackoff) {
  // The back-offs are 10s, 15m and 24h: a failing address is remembered for
  // its pause and then 24h more.
  struct Case {
    int failures;       // failures in a row before the quiet time
    nanoseconds quiet;  // time without events after the last failure
    int want_next;      // the count the next failure reaches
  };
  const Case cases[] = {
      {1, 10s + 24h - 1ns, 2}, {1, 10s + 24h, 1}, {3, 10s + 24h, 1}, {4, 15min + 24h - 1ns, 5},
      {4, 15min + 24h, 1},     {7, 48h - 1ns, 8}, {7, 48h, 1},       {8, 48h, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, quiet " << c.quiet.count());
    Make(10, 1);
    ASSERT_TRUE(scheduler_->Start().has_value());
    const std::string addr = "/q/" + std::to_string(++n);
    for (int f = 1; f <= c.failures; ++f) {
      ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
      ASSERT_TRUE(detector_->WaitForCalls(addr, f));
      FailDetection(addr, f);
      if (f < c.failures) Advance(24h);  // past every pause, within the memory
    }
    EXPECT_EQ(scheduler_->TrackedAddresses(), 1u);
    Advance(c.quiet);
    EXPECT_EQ(scheduler_->TrackedAddresses(), c.want_next == 1 ? 0u : 1u);
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
    ASSERT_TRUE(detector_->WaitForCalls(addr, c.failures + 1));
    FailDetection(addr, c.want_next);
    ASSERT_TRUE(scheduler_->Stop().has_value());
  }
}

TEST_F(SchedulerTest, RecordsAreBounded) {
  Make(10, 1, 3);
  ASSERT_TRUE(scheduler_->Start().has_value());
  for (int i = 0; i < 5; ++i) {
    const std::string addr = "/c/" + std::to_string(i);
    ASSERT_TRUE(scheduler_->ScheduleDetection(Input(addr)).has_value());
    ASSERT_TRUE(detector_->WaitForCalls(addr, 1));
    FailDetection(addr, 1);
    EXPECT_LE(scheduler_->TrackedAddresses(), 3u);
    Advance(1s);
  }
  // Every pause still lasts; the newest address is still held back ...
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/c/4")).has_value());
  Drain();
  EXPECT_EQ(detector_->Calls("/c/4"), 1);
  // ... but the oldest gave way to newer ones and starts afresh.
  ASSERT_TRUE(scheduler_->ScheduleDetection(Input("/c/0")).has_value());
  ASSERT_TRUE(detector_->WaitForCalls("/c/0", 2));
  FailDetection("/c/0", 1);
  EXPECT_LE(scheduler_->TrackedAddresses(), 3u);
}

}  // namespace
}  // namespace vardel::ghost
