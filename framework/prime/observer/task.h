// The observer's periodic refresh.
//
// TaskObserver is the service's list of observer tasks: one task, made by
// TaskRefreshing, that asks the observer for a refresh (not forced, so it
// fetches only a stale copy) every `period`; being a task, it also runs once
// as soon as the task manager starts. A failed refresh is logged at error
// level as "observer: failed to refresh" with the error, and retried at the
// next run.
//
// Thread safety: the handler runs on the task's own thread; the observer
// guards itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "framework/prime/observer/observer.h"
#include "framework/task/task.h"

namespace framework::prime::observer {

// The period of the service's refresh task.
inline constexpr std::chrono::minutes kRefreshPeriod{5};

// `observer` must not be null.
std::vector<task::Task> TaskObserver(std::shared_ptr<Observer> observer,
                                     std::chrono::nanoseconds period = kRefreshPeriod);

task::Task TaskRefreshing(std::shared_ptr<Observer> observer, std::chrono::nanoseconds period);

// Calls observer->Refresh(force) and logs its failure.
std::function<void()> HandleRefreshing(std::shared_ptr<Observer> observer, bool force);

}  // namespace framework::prime::observer
