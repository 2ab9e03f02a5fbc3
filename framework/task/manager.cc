#include "framework/task/manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "tosk/log.h"
#include "tosk/utils/panic.h"

namespace framework::task {
namespace {

using Clock = std::chrono::steady_clock;

// Longest period honoured; longer ones are shortened to it so that the tick
// times stay representable.
constexpr std::chrono::nanoseconds kLongestPeriod = std::chrono::hours(24 * 365 * 10);

// One run: the voters, then the handler, under the panic guard.
void RunTask(const Task& task) {
  tosk::utils::RunGuarded(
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

// Runs a task with a period until `stop` is requested. Behaves like a ticker
// whose channel holds one tick: the tick due at `next` waits while a run is in
// progress, and the ticks after it that fall due before it is taken are lost.
void RunPeriodically(std::stop_token stop, const Task& task) {
  const Clock::duration period =
      std::chrono::duration_cast<Clock::duration>(std::min(task.duration, kLongestPeriod));
  const Clock::time_point start = Clock::now();
  RunTask(task);
  Clock::time_point next = start + period;
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Clock::time_point now = Clock::now();
    if (now < next) continue;
    // The tick due at `next` is taken now; the following tick is the first
    // one after now.
    next = start + ((now - start) / period + 1) * period;
    RunTask(task);
  }
}

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(std::vector<Task> tasks) : tasks_(std::move(tasks)) {}

  ~ManagerImpl() override { (void)Stop(); }

  tosk::Status Start() override {
    std::lock_guard lock(lock_);
    if (running_) return tosk::Fail("task manager: cannot be started as it is already running");
    running_ = true;
    threads_.reserve(tasks_.size());
    for (const Task& task : tasks_) {
      if (task.duration > Clock::duration::zero()) {
        threads_.emplace_back([&task](std::stop_token stop) { RunPeriodically(stop, task); });
      } else {
        threads_.emplace_back([&task] { RunTask(task); });
      }
    }
    return tosk::Ok();
  }

  tosk::Status Stop() override {
    std::lock_guard lock(lock_);
    if (!running_) {
      return tosk::Fail("task manager: cannot be stopped as it is already not running");
    }
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();  // joins
    running_ = false;
    return tosk::Ok();
  }

 private:
  const std::vector<Task> tasks_;
  std::mutex lock_;
  bool running_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks) {
  return std::make_unique<ManagerImpl>(std::move(tasks));
}

}  // namespace framework::task
