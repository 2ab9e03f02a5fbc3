#include "framework/task/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "framework/lifecycle/run_state.h"
#include "tosk/log.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/panic.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/workers.h"

namespace framework::task {
namespace {

using Clock = std::chrono::steady_clock;

// Longest period honoured; longer ones are shortened to it so that the tick
// times stay representable.
constexpr std::chrono::nanoseconds kLongestPeriod = std::chrono::hours(24 * 365 * 10);

// One run: the voters, then the handler, under the panic guard.
void RunTask(const Task& task) {
  tosk::RunGuarded(
      [&] {
        for (const VoterPtr& voter : task.voters) {
          if (!voter->Vote()) return;
        }
        if (task.handler) task.handler();
      },
      [](const std::string& what, const std::string& stack) {
        tosk::log::Error("task manager: panic occurred while running a task: " + what,
                         {tosk::log::F("stack", stack)});
      });
}

// The schedule of one task while the manager runs.
struct Slot {
  Clock::duration period{};  // zero: run once
  Clock::time_point start;   // of the schedule; ticks are measured from it
  Clock::time_point due;     // of the next run
  bool running = false;
  bool taken = false;     // the first run (at Start) has begun
  bool finished = false;  // a run-once task that has run
};

// How long a worker beyond the one waiting for the next tick stays after a
// run.
constexpr std::chrono::milliseconds kWorkerLinger = std::chrono::seconds(1);

// Bound of Stop's wait for the first runs to begin (they begin at once: there
// are as many workers as tasks).
constexpr std::chrono::seconds kFirstRunsBound{10};

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(std::vector<Task> tasks)
      : tasks_(std::move(tasks)),
        slots_(tasks_.size()),
        workers_(
            Workers::Options{.name = "task-manager",
                             .max = std::max<std::size_t>(tasks_.size(), 1),
                             .keep = 1,
                             .linger = kWorkerLinger},
            [this](std::stop_token stop, Workers::Bound bound) { return NextRun(stop, bound); },
            [this](std::size_t& index) { Run(index); }) {}

  ~ManagerImpl() override { (void)Stop(); }

  tosk::Status Start() override {
    return run_state_.Start([this] {
      {
        tosk::MutexLock schedule(mu_);
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
          const Task& task = tasks_[i];
          Slot& slot = slots_[i];
          slot = Slot{};
          stopping_ = false;
          if (task.duration > Clock::duration::zero()) {
            slot.period = std::chrono::duration_cast<Clock::duration>(
                std::min(task.duration, kLongestPeriod));
          }
          slot.start = slot.due = now;
        }
      }
      if (!tasks_.empty()) workers_.Start();
    });
  }

  tosk::Status Stop() override {
    return run_state_.Stop([this] {
      {
        // Every task runs once per Start, however soon Stop follows.
        tosk::MutexLock schedule(mu_);
        stopping_ = true;
        changed_.WaitFor(mu_, kFirstRunsBound, [&]() VARDEL_REQUIRES(mu_) {
          return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.taken; });
        });
      }
      workers_.Stop();  // waits for the runs in progress
    });
  }

 private:
  using Workers = tosk::Workers<std::size_t>;

  // The workers' Take: waits for the next tick of a task that is not running
  // and returns that task's index, marking it running. Comes back empty on
  // stop, after `bound`, or (without a bound) when no task will run again.
  std::optional<std::size_t> NextRun(std::stop_token stop, Workers::Bound bound) {
    const Clock::time_point idle_end = bound ? Clock::now() + *bound : Clock::time_point::max();
    tosk::MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      const Clock::time_point now = Clock::now();
      std::optional<std::size_t> next;
      bool more = false;  // a task will run again
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (slot.finished) continue;
        more = true;
        if (slot.running || (stopping_ && slot.taken)) continue;
        if (!next || slot.due < slots_[*next].due) next = i;
      }
      if (!more && !bound) return std::nullopt;
      if (next && slots_[*next].due <= now) {
        Slot& slot = slots_[*next];
        slot.running = true;
        slot.taken = true;
        ++generation_;
        changed_.SignalAll();
        if (slot.period == Clock::duration::zero()) {
          slot.finished = true;
        } else {
          // The tick due now is taken; the following one is the first after
          // now, so ticks missed during a long run give one extra run only.
          slot.due = slot.start + ((now - slot.start) / slot.period + 1) * slot.period;
        }
        return next;
      }
      if (now >= idle_end) return std::nullopt;
      const Clock::time_point until = next ? std::min(slots_[*next].due, idle_end) : idle_end;
      const std::uint64_t seen = generation_;
      const auto changed = [&]() VARDEL_REQUIRES(mu_) { return generation_ != seen; };
      if (until == Clock::time_point::max()) {
        // Every task that will run again is running: wait for one to end
        // (no deadline, which would not fit a 32-bit time_t).
        changed_.Wait(mu_, stop, changed);
      } else {
        changed_.WaitUntil(mu_, stop, until, changed);
      }
    }
    return std::nullopt;
  }

  void Run(std::size_t index) {
    RunTask(tasks_[index]);
    tosk::MutexLock lock(mu_);
    slots_[index].running = false;
    ++generation_;
    changed_.SignalAll();
  }

  const std::vector<Task> tasks_;
  // Whether the manager runs; its lock serialises Start and Stop.
  lifecycle::RunState run_state_{lifecycle::RunStateErrors{&kErrAlreadyRunning, &kErrNotRunning}};

  tosk::Mutex mu_;  // guards slots_, stopping_ and generation_
  tosk::CondVar changed_;
  std::vector<Slot> slots_ VARDEL_GUARDED_BY(mu_);
  // Stop waits for the first runs to begin.
  bool stopping_ VARDEL_GUARDED_BY(mu_) = false;
  // Counts begun and ended runs; wakes waiters.
  std::uint64_t generation_ VARDEL_GUARDED_BY(mu_) = 0;

  Workers workers_;  // last: stopped before the rest goes
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks) {
  return std::make_unique<ManagerImpl>(std::move(tasks));
}

}  // namespace framework::task
