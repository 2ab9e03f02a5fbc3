#include "framework/event/manager.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tosk/log.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/workers.h"

namespace framework::event {
namespace {

// Longest wait honoured; longer time-outs are shortened to it so that the
// deadline stays representable.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 10);

struct Subscription {
  std::string id;
  EventChPtr channel;
  Filters filters;
};

using Clock = std::chrono::steady_clock;

// How long the timer of the waits stays after the last wait has ended.
constexpr std::chrono::milliseconds kTimerLinger = std::chrono::seconds(5);

// The subscriptions.
class Registry {
 public:
  void Publish(const EventPtr& event) {
    tosk::ReaderMutexLock lock(mu_);
    for (const auto& [id, sub] : subscriptions_) {
      if (!AcceptAll(sub.filters, *event)) continue;
      if (sub.channel->TrySend(event)) continue;
      tosk::log::Warn(fmt::format(
          "event manager: event subscriber ID {} is busy, an event for domain {} and class {} "
          "was dropped",
          id, event->Domain(), event->Class()));
    }
  }

  EventChPtr Subscribe(const std::string& id, std::size_t buffer, Filters filters) {
    tosk::WriterMutexLock lock(mu_);
    auto it = subscriptions_.find(id);
    if (it != subscriptions_.end()) return it->second.channel;
    std::erase(filters, nullptr);
    auto channel = std::make_shared<EventCh>(buffer);
    subscriptions_.emplace(id, Subscription{id, channel, std::move(filters)});
    return channel;
  }

  void Unsubscribe(const std::string& id) {
    tosk::WriterMutexLock lock(mu_);
    subscriptions_.erase(id);
  }

 private:
  tosk::SharedMutex mu_;
  std::unordered_map<std::string, Subscription> subscriptions_ VARDEL_GUARDED_BY(mu_);
};

// One WaitFor in progress.
struct Wait {
  Filters filters;
  Clock::time_point deadline;
  EventChPtr result;
};

// Puts the one value of a wait and closes its queue.
void Complete(const Wait& wait, const EventPtr& value) {
  wait.result->TrySend(value);
  wait.result->Close();
}

class ManagerImpl final : public Manager {
 public:
  ManagerImpl()
      : timer_(
            Timer::Options{.name = "event-timer", .max = 1, .keep = 0, .linger = kTimerLinger},
            [this](std::stop_token stop, Timer::Bound bound) { return Expire(stop, bound); },
            [](std::vector<Wait>& expired) {
              for (const Wait& w : expired) Complete(w, nullptr);
            }) {
    timer_.Start();
  }

  ~ManagerImpl() override {
    timer_.Stop();
    tosk::MutexLock lock(mu_);
    for (const Wait& w : waits_) Complete(w, nullptr);
    waits_.clear();
  }

  void Publish(EventPtr event) override {
    if (event == nullptr) return;
    registry_.Publish(event);
    tosk::MutexLock lock(mu_);
    // Each wait ends with the first event its filters accept; it is removed
    // before its value is put.
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (!AcceptAll(it->filters, *event)) {
        ++it;
        continue;
      }
      Wait done = std::move(*it);
      it = waits_.erase(it);
      Complete(done, event);
    }
  }

  EventChPtr Subscribe(const std::string& id, std::size_t buffer, Filters filters) override {
    return registry_.Subscribe(id, buffer, std::move(filters));
  }

  void Unsubscribe(const std::string& id) override { registry_.Unsubscribe(id); }

  EventChPtr WaitFor(std::chrono::nanoseconds timeout, Filters filters) override {
    timeout = std::clamp(timeout, std::chrono::nanoseconds::zero(), kLongestWait);
    std::erase(filters, nullptr);
    auto result = std::make_shared<EventCh>(1);
    {
      tosk::MutexLock lock(mu_);
      waits_.push_back(Wait{std::move(filters),
                            Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout),
                            result});
      ++generation_;
      waits_changed_.SignalAll();
    }
    timer_.Wake();
    return result;
  }

 private:
  using Timer = tosk::Workers<std::vector<Wait>>;

  // The timer's Take: waits for the earliest deadline and takes the waits
  // that have passed theirs. Comes back empty only when no wait is left
  // (after `bound`, or at once without one) or on stop.
  std::optional<std::vector<Wait>> Expire(std::stop_token stop, Timer::Bound bound) {
    const Clock::time_point idle_end = bound ? Clock::now() + *bound : Clock::time_point::max();
    tosk::MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      const Clock::time_point now = Clock::now();
      std::vector<Wait> expired;
      Clock::time_point next = Clock::time_point::max();
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->deadline <= now) {
          expired.push_back(std::move(*it));
          it = waits_.erase(it);
        } else {
          next = std::min(next, it->deadline);
          ++it;
        }
      }
      if (!expired.empty()) return expired;
      if (waits_.empty()) {
        if (!bound || now >= idle_end) return std::nullopt;
        next = idle_end;
      }
      const std::uint64_t seen = generation_;
      // `next` is finite here: a wait's deadline, or the end of the idle bound.
      waits_changed_.WaitUntil(mu_, stop, next,
                               [&]() VARDEL_REQUIRES(mu_) { return generation_ != seen; });
    }
    return std::nullopt;
  }

  Registry registry_;
  tosk::Mutex mu_;  // guards waits_; filters of waits run under it
  tosk::CondVar waits_changed_;
  std::list<Wait> waits_ VARDEL_GUARDED_BY(mu_);
  // Counts WaitFor calls; wakes the timer.
  std::uint64_t generation_ VARDEL_GUARDED_BY(mu_) = 0;
  Timer timer_;  // last: stopped before the rest goes
};

}  // namespace

std::shared_ptr<Manager> NewManager() { return std::make_shared<ManagerImpl>(); }

}  // namespace framework::event
