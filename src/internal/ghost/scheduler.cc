#include "src/internal/ghost/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/lifecycle/run_state.h"
#include "framework/router/router.h"
#include "tosk/log.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/panic.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/workers.h"

namespace vardel::ghost {
namespace {

using framework::backoff::Clock;
using std::chrono::nanoseconds;
using InputPtr = std::shared_ptr<const DetectionInput>;

constexpr Clock::time_point kNever = Clock::time_point::max();

// `t` + `d` for a `d` of zero or more, or kNever when that lies beyond the
// clock's range.
Clock::time_point AddSaturated(Clock::time_point t, nanoseconds d) {
  if (d <= nanoseconds::zero()) return t;
  if (t.time_since_epoch() > Clock::duration::max() - d) return kNever;
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// What is known of one service address.
struct DetectionData {
  Clock::time_point last_err_at;  // the last failed detection; the epoch while none
  uint32_t failures = 0;          // failed detections in a row
  bool is_running = false;        // a detection is under way
  Clock::time_point forget_at;    // while not running: when the record goes
};

// A request taken by a worker, with the worker's stop token (which cancels
// the detection it runs).
struct Taken {
  InputPtr input;
  std::stop_token done;
};
using Workers = tosk::Workers<Taken>;

// How long a worker stays after its last request.
constexpr std::chrono::milliseconds kWorkerLinger = std::chrono::seconds(10);

// The number of workers for the setting `workers`.
int WorkerCount(int32_t workers) {
  if (workers > kMaxWorkers) {
    tosk::log::Warn("ghost device detector: too many workers, using the most allowed",
                    {tosk::log::F("workers", workers), tosk::log::F("used", kMaxWorkers)});
    return kMaxWorkers;
  }
  return std::max(0, static_cast<int>(workers));
}

class SchedulerImpl final : public DetectionScheduler {
 public:
  SchedulerImpl(const config::Settings& config,
                std::shared_ptr<framework::prime::observer::Observer> prime_observer,
                std::shared_ptr<Detector> detector, SchedulerOptions options)
      : clock_(*options.clock),
        prime_observer_(std::move(prime_observer)),
        backoff_(framework::backoff::NewBackoff(
            config.ghost_detection_initial_backoff, config.ghost_detection_repeated_backoff,
            config.ghost_detection_final_backoff, kBackoffFailureCount, kBackoffFailureCount,
            clock_)),
        memory_(std::max({nanoseconds::zero(), config.ghost_detection_initial_backoff,
                          config.ghost_detection_repeated_backoff,
                          config.ghost_detection_final_backoff})),
        max_tracked_(std::max<std::size_t>(1, options.max_tracked_addresses)),
        detector_(std::move(detector)),
        queue_(DetectionQueueCapacity(config.mqtt_router_buffer_size)),
        workers_(WorkerCount(config.ghost_detection_workers)),
        pool_(
            Workers::Options{
                .name = "ghost-detect",
                .max = static_cast<std::size_t>(std::max(workers_, 1)),
                // A queue without room hands a request only
                // to a worker waiting then: keep them all.
                .keep = queue_.Capacity() == 0 ? static_cast<std::size_t>(workers_) : 0,
                .linger = kWorkerLinger},
            [this](std::stop_token done, Workers::Bound bound) -> std::optional<Taken> {
              std::optional<InputPtr> input =
                  bound ? queue_.RecvFor(*bound, done) : queue_.Recv(done);
              if (!input) return std::nullopt;
              return Taken{std::move(*input), done};
            },
            [this](Taken& taken) { Handle(*taken.input, taken.done); }) {}

  ~SchedulerImpl() override { Stop(); }

  tosk::Status ScheduleDetection(DetectionInput input) override {
    if (!queue_.TrySend(std::make_shared<const DetectionInput>(std::move(input)))) {
      return tosk::Fail(kErrQueueFull);
    }
    if (workers_ > 0) pool_.Wake();
    return tosk::Ok();
  }

  tosk::Status Start() override {
    return run_state_.Start([this] {
      if (workers_ > 0) {
        pool_.Start();
        // Requests queued while stopped.
        if (queue_.Size() > 0) pool_.Wake();
      }
    });
  }

  tosk::Status Stop() override {
    // The stop signal also cancels the detection a worker runs.
    return run_state_.Stop([this] { pool_.Stop(); });
  }

  std::size_t TrackedAddresses() override {
    tosk::MutexLock lock(mu_);
    ForgetLocked(clock_.Steady());
    return detection_store_.size();
  }

 private:
  // One request on a worker, which runs the detection it claims itself, so
  // at most `workers_` run at once.
  void Handle(const DetectionInput& input, const std::stop_token& done) {
    bool claimed = false;
    tosk::Status st = tosk::Ok();
    tosk::RunGuarded([&] { st = ClaimDetection(input, claimed); },
                     [&](const std::string& what, const std::string& stack) {
                       tosk::log::Error(
                           "ghost device detector: failed to schedule detection",
                           {tosk::log::F("error", "panic: " + what), tosk::log::F("stack", stack)});
                     });
    if (!st) {
      tosk::log::Error("ghost device detector: failed to schedule detection",
                       {tosk::log::Err(st.error())});
    }
    if (claimed) RunDetection(input, done);
  }

  // Decides whether `input` needs a detection; when it does, marks its
  // address as running and sets `claimed`, and the caller must run it.
  tosk::Status ClaimDetection(const DetectionInput& input, bool& claimed) {
    auto devices = prime_observer_->GetDevices();
    if (!devices) return tosk::Fail(tosk::Error::Wrapf(devices.error(), "failed to get devices: "));
    if (devices->FindByServiceAddress(input.service_address) != nullptr) return tosk::Ok();

    tosk::MutexLock lock(mu_);
    ForgetLocked(clock_.Steady());
    auto it = detection_store_.find(input.service_address);
    if (it == detection_store_.end()) {
      if (detection_store_.size() >= max_tracked_) DropOneLocked();
      it = detection_store_.emplace(input.service_address, DetectionData{}).first;
    }
    DetectionData& entry = it->second;
    if (entry.is_running) return tosk::Ok();
    if (backoff_->Should(entry.last_err_at, entry.failures)) return tosk::Ok();
    entry.is_running = true;
    claimed = true;
    return tosk::Ok();
  }

  // Runs the detection of `input`, claimed by ClaimDetection, on the
  // calling worker, and records its outcome.
  void RunDetection(const DetectionInput& input, const std::stop_token& stop) {
    tosk::Status st = tosk::Ok();
    tosk::RunGuarded([&] { st = detector_->DetectDevice(input, stop); },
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
      tosk::MutexLock lock(mu_);
      auto it = detection_store_.find(input.service_address);
      if (it == detection_store_.end()) return;  // not dropped while running; kept for safety
      DetectionData& entry = it->second;
      entry.is_running = false;
      if (st || (stop.stop_requested() && entry.failures == 0)) {
        // Found, or cancelled before any failure: nothing to remember.
        detection_store_.erase(it);
        return;
      }
      if (!stop.stop_requested()) {
        entry.failures++;
        entry.last_err_at = clock_.Steady();
      }
      // A cancelled detection leaves the count as it was.
      entry.forget_at =
          AddSaturated(AddSaturated(entry.last_err_at, backoff_->Delay(entry.failures)), memory_);
      next_forget_ = std::min(next_forget_, entry.forget_at);
      if (stop.stop_requested()) return;
      failures = entry.failures;
    }
    tosk::log::Warn("ghost device detector: failed to detect device",
                    {tosk::log::F("service-address", input.service_address),
                     tosk::log::F("failures", failures), tosk::log::Err(st.error())});
  }

  // Forgets the addresses whose time has come (see the header).
  void ForgetLocked(Clock::time_point now) VARDEL_REQUIRES(mu_) {
    if (now < next_forget_) return;
    next_forget_ = kNever;
    for (auto it = detection_store_.begin(); it != detection_store_.end();) {
      const DetectionData& entry = it->second;
      if (!entry.is_running && entry.forget_at <= now) {
        it = detection_store_.erase(it);
        continue;
      }
      if (!entry.is_running) next_forget_ = std::min(next_forget_, entry.forget_at);
      ++it;
    }
  }

  // Makes room for one record: drops the one that would be forgotten first,
  // never that of a running detection (there are at most workers_ of those).
  void DropOneLocked() VARDEL_REQUIRES(mu_) {
    auto victim = detection_store_.end();
    for (auto it = detection_store_.begin(); it != detection_store_.end(); ++it) {
      if (it->second.is_running) continue;
      if (victim == detection_store_.end() || it->second.forget_at < victim->second.forget_at) {
        victim = it;
      }
    }
    if (victim == detection_store_.end()) return;
    tosk::log::Debug("ghost device detector: too many addresses, forgetting one early",
                     {tosk::log::F("service-address", victim->first),
                      tosk::log::F("failures", victim->second.failures)});
    detection_store_.erase(victim);
  }

  const tosk::Clock& clock_;
  const std::shared_ptr<framework::prime::observer::Observer> prime_observer_;
  const std::unique_ptr<framework::backoff::Backoff> backoff_;
  // How long a failing address is remembered after its back-off ran out.
  const nanoseconds memory_;
  const std::size_t max_tracked_;
  const std::shared_ptr<Detector> detector_;

  // Whether the scheduler is started; Start and Stop in the wrong state do
  // nothing.
  framework::lifecycle::RunState run_state_;

  tosk::Chan<InputPtr> queue_;
  const int workers_;

  tosk::Mutex mu_;  // over the two below
  std::unordered_map<std::string, DetectionData> detection_store_ VARDEL_GUARDED_BY(mu_);
  // No record is to be forgotten before this time.
  Clock::time_point next_forget_ VARDEL_GUARDED_BY(mu_) = kNever;

  // The workers; each stops on its own token. Last: stopped before the rest
  // goes.
  Workers pool_;
};

}  // namespace

std::size_t DetectionQueueCapacity(int32_t buffer) {
  const int64_t size = buffer < 0 ? framework::router::kDefaultBuffer : buffer;
  return static_cast<std::size_t>(size * 4 / 5);
}

std::shared_ptr<DetectionScheduler> NewDetectionScheduler(
    const config::Settings& config,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer,
    std::shared_ptr<Detector> detector, SchedulerOptions options) {
  return std::make_shared<SchedulerImpl>(config, std::move(prime_observer), std::move(detector),
                                         std::move(options));
}

}  // namespace vardel::ghost
