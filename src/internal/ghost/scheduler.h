// The detection scheduler: queues ghost detection requests, drops those the
// home database already answers, runs at most one detection per service
// address and holds back addresses whose detections keep failing.
//
// ScheduleDetection only queues (never waits). While started, a pool of up
// to `workers` workers takes requests from the queue (tosk/utils/
// workers.h, threads "ghost-detect": started as requests come, ending 10 s
// after the last; all kept waiting when the queue holds nothing, see below);
// for each, a worker asks the
// observer for the devices and drops the request when some device's service
// has its ServiceAddress. Otherwise, unless a detection for that address is
// already running or the address is backing off, the same worker runs the
// detector and takes the next request only when the detection has ended. So
// at most `workers` detections run at once, and requests that arrive
// meanwhile wait in the queue; when it is full they are refused. Outcomes:
//   - on success the address is forgotten, so the next request starts afresh;
//   - on failure its count of failures in a row grows and it is left alone
//     for the back-off of that count (framework/backoff), logged at warning
//     level as "ghost device detector: failed to detect device" with the
//     fields "service-address", "failures" and "error".
// A failure to ask the observer is logged at error level as "ghost device
// detector: failed to schedule detection" (field "error"); the request is
// lost and nothing changes.
//
// The record of a failing address is kept while its back-off lasts and for
// the longest of the three back-offs after that, so that failures which
// follow each other keep climbing the steps; once that time has passed with
// no new failure the address is forgotten, and its next request starts
// afresh. The records are also bounded in number (`max_tracked_addresses`):
// when a new address needs one and none is free, the record that would be
// forgotten first (never that of a running detection) is dropped early.
//
// Settings, taken once by NewDetectionScheduler from the resolved settings
// (src/internal/config/settings.h):
//   - queue capacity: "mqtt_router_buffer_size" x 0.8, truncated (10 gives 8;
//     1 gives 0, and a request is then taken only by a worker waiting at that
//     moment). A negative size stands for the router's default buffer (10),
//     as the router itself does.
//   - workers: "ghost_detection" "workers"; zero or a negative count means
//     none (requests then stay queued); more than kMaxWorkers is cut to it,
//     with a warning.
//   - back-off: "initial_backoff", "repeated_backoff", "final_backoff" with
//     three failures per step.
//
// Lifecycle: Start starts the workers (nothing when started); Stop cancels
// the running detections (the detector's stop token), ends the workers and
// waits for them (nothing when stopped); both never fail and may repeat. A
// cancelled detection is no failure: its address keeps the count it had.
// Requests still queued wait for the next Start. Destroying the scheduler
// stops it, so no detection outlives the scheduler or the collaborators it
// shares.
//
// Thread safety: every method may be called from any thread. Start and Stop
// are serialised; the detection records have their own lock, never held
// while the observer is asked or the detector runs. Stop and the destructor
// must not run on a worker (they wait for them).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "framework/backoff/backoff.h"
#include "framework/prime/observer/observer.h"
#include "framework/root/app.h"
#include "src/internal/config/settings.h"
#include "src/internal/ghost/detector.h"
#include "tosk/clock.h"
#include "tosk/error.h"

namespace vardel::ghost {

// Failures in a row per back-off step.
inline constexpr uint32_t kBackoffFailureCount = 3;
// The most workers a scheduler runs, whatever the setting says.
inline constexpr int kMaxWorkers = 32;
// The default bound of the records of running and failing addresses.
inline constexpr std::size_t kMaxTrackedAddresses = 4096;

class DetectionScheduler : public framework::root::Service {
 public:
  // Queues `input` without waiting. Error: kErrQueueFull when the queue
  // has no room (the input is dropped). Works also while stopped: the input
  // waits for the next Start.
  virtual tosk::Status ScheduleDetection(DetectionInput input) = 0;

  // See above. Both return no error.
  tosk::Status Start() override = 0;
  tosk::Status Stop() override = 0;

  // The number of addresses with a record (a detection running, or failures
  // still remembered), after forgetting those whose time has passed.
  virtual std::size_t TrackedAddresses() = 0;
};

struct SchedulerOptions {
  // The clock whose monotonic time the back-off and the records' times are
  // measured on; it must outlive the scheduler.
  const tosk::Clock* clock = &tosk::RealClock();
  // The most address records kept (see above); zero means one.
  std::size_t max_tracked_addresses = kMaxTrackedAddresses;
};

// A stopped scheduler with `settings` (read now, not kept).
// It shares ownership of `prime_observer` and `detector` (neither may be
// null).
std::shared_ptr<DetectionScheduler> NewDetectionScheduler(
    const config::Settings& settings,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer,
    std::shared_ptr<Detector> detector, SchedulerOptions options = {});

// The kind of ScheduleDetection's error when it found no room in the queue
// (the kind's text is the error's whole text).
inline constexpr tosk::ErrorKind kErrQueueFull{"queue is full"};

// The capacity of the detection queue for the router buffer size `buffer`.
std::size_t DetectionQueueCapacity(int32_t buffer);

}  // namespace vardel::ghost
