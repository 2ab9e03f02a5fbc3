#include "framework/event/manager.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tosk/log.h"
#include "tosk/utils/uuid.h"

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

// The subscriptions. Shared by the manager and its wait threads, so that a
// wait never outlives what it uses.
class Registry {
 public:
  void Publish(const EventPtr& event) {
    std::shared_lock lock(lock_);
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
    std::unique_lock lock(lock_);
    auto it = subscriptions_.find(id);
    if (it != subscriptions_.end()) return it->second.channel;
    std::erase(filters, nullptr);
    auto channel = std::make_shared<EventCh>(buffer);
    subscriptions_.emplace(id, Subscription{id, channel, std::move(filters)});
    return channel;
  }

  void Unsubscribe(const std::string& id) {
    std::unique_lock lock(lock_);
    subscriptions_.erase(id);
  }

 private:
  std::shared_mutex lock_;
  std::unordered_map<std::string, Subscription> subscriptions_;
};

class ManagerImpl final : public Manager {
 public:
  ManagerImpl() : registry_(std::make_shared<Registry>()) {}

  ~ManagerImpl() override {
    std::lock_guard lock(waits_lock_);
    for (Wait& w : waits_) w.thread.request_stop();
    waits_.clear();  // joins
  }

  void Publish(EventPtr event) override {
    if (event == nullptr) return;
    registry_->Publish(event);
  }

  EventChPtr Subscribe(const std::string& id, std::size_t buffer, Filters filters) override {
    return registry_->Subscribe(id, buffer, std::move(filters));
  }

  void Unsubscribe(const std::string& id) override { registry_->Unsubscribe(id); }

  EventChPtr WaitFor(std::chrono::nanoseconds timeout, Filters filters) override {
    timeout = std::min(timeout, kLongestWait);
    std::string id = tosk::utils::NewUUID();
    EventChPtr source = registry_->Subscribe(id, wait_buffer_, std::move(filters));
    auto result = std::make_shared<EventCh>(1);
    auto done = std::make_shared<std::atomic<bool>>(false);

    std::lock_guard lock(waits_lock_);
    // Forget the waits that have ended; their threads are about to return.
    std::erase_if(waits_, [](const Wait& w) { return w.done->load(std::memory_order_acquire); });
    try {
      std::jthread thread(
          [registry = registry_, source, result, id, timeout, done](std::stop_token stop) {
            std::optional<EventPtr> event = source->RecvFor(timeout, stop);
            // Unsubscribed before the result is handed over: once the waiter
            // has its value, nothing is queued for the wait any more.
            registry->Unsubscribe(id);
            result->TrySend(event.value_or(nullptr));
            result->Close();
            done->store(true, std::memory_order_release);
          });
      waits_.push_back(Wait{std::move(thread), std::move(done)});
    } catch (...) {
      registry_->Unsubscribe(id);
      throw;
    }
    return result;
  }

 private:
  struct Wait {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::shared_ptr<Registry> registry_;
  const std::size_t wait_buffer_ = kWaitBuffer;
  std::mutex waits_lock_;
  std::list<Wait> waits_;
};

}  // namespace

std::shared_ptr<Manager> NewManager() { return std::make_shared<ManagerImpl>(); }

}  // namespace framework::event
