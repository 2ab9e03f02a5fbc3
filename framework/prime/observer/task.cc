/*
 * Wraps the observer's refresh as periodic work. TaskObserver delegates to TaskRefreshing, which
 * hands task::New the closure built by HandleRefreshing; each step moves the observer's shared
 * pointer along, and the closure ends up owning it.
 */
#include "framework/prime/observer/task.h"

#include <utility>

#include "tosk/log.h"

namespace framework::prime::observer {

std::vector<task::Task> TaskObserver(std::shared_ptr<Observer> observer,
                                     std::chrono::nanoseconds period) {
  return {TaskRefreshing(std::move(observer), period)};
}

task::Task TaskRefreshing(std::shared_ptr<Observer> observer, std::chrono::nanoseconds period) {
  // The periodic task always passes force=false.
  return task::New(HandleRefreshing(std::move(observer), false), period);
}

std::function<void()> HandleRefreshing(std::shared_ptr<Observer> observer, bool force) {
  return [observer = std::move(observer), force] {
    if (auto s = observer->Refresh(force); !s) {
      tosk::log::Error("observer: failed to refresh", {tosk::log::Err(s.error())});
    }
  };
}

}  // namespace framework::prime::observer
