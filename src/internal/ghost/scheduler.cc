#include "src/internal/ghost/scheduler.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/router/router.h"
#include "tosk/log.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/panic.h"

namespace vardel::ghost {
namespace {

using framework::backoff::Clock;
using InputPtr = std::shared_ptr<const DetectionInput>;

// What is known of one service address.
struct detectionData {
  Clock::time_point lastErrAt;  // the last failed detection; the epoch while none
  uint32_t failures = 0;        // failed detections in a row
  bool isRunning = false;       // a detection is under way
};

// A detection thread; `done` is set (under the store lock) as its last step.
struct detectionThread {
  std::jthread thread;
  bool done = false;
};

class scheduler final : public DetectionScheduler {
 public:
  scheduler(const config::Service& config,
            std::shared_ptr<framework::prime::observer::Observer> primeObserver,
            std::shared_ptr<Detector> detector, SchedulerOptions options)
      : now_(options.now ? std::move(options.now) : framework::backoff::NowFn(&Clock::now)),
        primeObserver_(std::move(primeObserver)),
        backoff_(framework::backoff::NewBackoff(config.GetGhostDetectionInitialBackoff(),
                                                config.GetGhostDetectionRepeatedBackoff(),
                                                config.GetGhostDetectionFinalBackoff(),
                                                kBackoffFailureCount, kBackoffFailureCount, now_)),
        detector_(std::move(detector)),
        queue_(DetectionQueueCapacity(config.GetMQTTRouterBufferSize())),
        workers_(std::max(0, config.GetGhostDetectionWorkers())) {}

  ~scheduler() override {
    Stop();
    std::list<detectionThread> running;
    {
      std::lock_guard lock(storeMu_);
      closing_ = true;
      running.splice(running.end(), detections_);
    }
    for (auto& d : running) d.thread.request_stop();
    running.clear();  // joins
  }

  tosk::Status ScheduleDetection(DetectionInput input) override {
    if (!queue_.TrySend(std::make_shared<const DetectionInput>(std::move(input)))) {
      return tosk::Fail(ErrQueueFull());
    }
    return tosk::Ok();
  }

  tosk::Status Start() override {
    std::lock_guard lock(mu_);
    if (started_) return tosk::Ok();
    started_ = true;
    wg_.reserve(static_cast<std::size_t>(workers_));
    for (int i = 0; i < workers_; ++i) {
      wg_.emplace_back([this](std::stop_token done) { run(done); });
    }
    return tosk::Ok();
  }

  tosk::Status Stop() override {
    std::lock_guard lock(mu_);
    if (!started_) return tosk::Ok();
    for (auto& w : wg_) w.request_stop();
    wg_.clear();  // joins
    started_ = false;
    return tosk::Ok();
  }

 private:
  // One worker: takes inputs until `done` is signalled.
  void run(const std::stop_token& done) {
    while (!done.stop_requested()) {
      std::optional<InputPtr> input = queue_.Recv(done);
      if (!input.has_value()) return;
      tosk::Status st = tosk::Ok();
      tosk::utils::RunGuarded(
          [&] { st = scheduleDetection(*input); },
          [&](const std::string& what, const std::string& stack) {
            tosk::log::Error(
                "ghost device detector: failed to schedule detection",
                {tosk::log::F("error", "panic: " + what), tosk::log::F("stack", stack)});
          });
      if (!st) {
        tosk::log::Error("ghost device detector: failed to schedule detection",
                         {tosk::log::Err(st.error())});
      }
    }
  }

  tosk::Status scheduleDetection(const InputPtr& input) {
    auto devices = primeObserver_->GetDevices();
    if (!devices) return tosk::Fail(tosk::Error::Wrapf(devices.error(), "failed to get devices: "));
    if (devices->FindByServiceAddress(input->ServiceAddress) != nullptr) return tosk::Ok();

    std::list<detectionThread> finished;  // joined after the lock is released
    std::lock_guard lock(storeMu_);
    reapLocked(finished);
    if (closing_) return tosk::Ok();
    detectionData& entry = detectionStore_[input->ServiceAddress];
    if (entry.isRunning) return tosk::Ok();
    if (backoff_->Should(entry.lastErrAt, entry.failures)) return tosk::Ok();

    entry.isRunning = true;
    auto it = detections_.emplace(detections_.end());
    try {
      it->thread = std::jthread([this, input, done = &it->done](std::stop_token stop) {
        runDetection(*input, stop, *done);
      });
    } catch (const std::system_error& e) {
      detections_.erase(it);
      entry.isRunning = false;
      if (entry.failures == 0) detectionStore_.erase(input->ServiceAddress);
      return tosk::Fail(tosk::Error::Format("failed to start detection: {}", e.what()));
    }
    return tosk::Ok();
  }

  // Runs on a thread of its own; `done` is its record in detections_.
  void runDetection(const DetectionInput& input, const std::stop_token& stop, bool& done) {
    tosk::Status st = tosk::Ok();
    tosk::utils::RunGuarded([&] { st = detector_->DetectDevice(input, stop); },
                            [&](const std::string& what, const std::string& stack) {
                              st = tosk::Fail("panic: " + what);
                              tosk::log::Error(
                                  "ghost device detector: panic occurred while "
                                  "detecting device: " +
                                      what,
                                  {tosk::log::F("stack", stack)});
                            });
    uint32_t failures = 0;
    {
      std::lock_guard lock(storeMu_);
      done = true;
      if (closing_) return;  // the scheduler is going away; its records with it
      if (st) {
        detectionStore_.erase(input.ServiceAddress);
        return;
      }
      detectionData& entry = detectionStore_[input.ServiceAddress];
      entry.failures++;
      entry.isRunning = false;
      entry.lastErrAt = now_();
      failures = entry.failures;
    }
    tosk::log::Warn("ghost device detector: failed to detect device",
                    {tosk::log::F("service-address", input.ServiceAddress),
                     tosk::log::F("failures", failures), tosk::log::Err(st.error())});
  }

  // Moves the records of ended detection threads to `finished`.
  void reapLocked(std::list<detectionThread>& finished) {
    for (auto it = detections_.begin(); it != detections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), detections_, it);
      it = next;
    }
  }

  const framework::backoff::NowFn now_;
  const std::shared_ptr<framework::prime::observer::Observer> primeObserver_;
  const std::unique_ptr<framework::backoff::Backoff> backoff_;
  const std::shared_ptr<Detector> detector_;

  std::mutex mu_;  // over starting and stopping
  bool started_ = false;
  std::vector<std::jthread> wg_;  // the running workers; each stops on its own token

  tosk::Chan<InputPtr> queue_;
  const int workers_;

  std::mutex storeMu_;  // over everything below
  std::unordered_map<std::string, detectionData> detectionStore_;
  std::list<detectionThread> detections_;
  bool closing_ = false;
};

}  // namespace

const tosk::Error& ErrQueueFull() {
  static const tosk::Error err("queue is full");
  return err;
}

std::size_t DetectionQueueCapacity(int32_t buffer) {
  const int64_t size = buffer < 0 ? framework::router::kDefaultBuffer : buffer;
  return static_cast<std::size_t>(size * 4 / 5);
}

std::shared_ptr<DetectionScheduler> NewDetectionScheduler(
    const config::Service& config,
    std::shared_ptr<framework::prime::observer::Observer> primeObserver,
    std::shared_ptr<Detector> detector, SchedulerOptions options) {
  return std::make_shared<scheduler>(config, std::move(primeObserver), std::move(detector),
                                     std::move(options));
}

}  // namespace vardel::ghost
