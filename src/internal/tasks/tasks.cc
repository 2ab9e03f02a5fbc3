/*
 * Lists the periodic tasks, the home-database observer's task first and then the adapter
 * watcher's, joined by framework::task::Combine.
 */
#include "src/internal/tasks/tasks.h"

#include <utility>

#include "framework/prime/observer/task.h"
#include "src/internal/vardel/task.h"

namespace vardel::tasks {

std::vector<framework::task::Task> New(
    std::shared_ptr<framework::prime::observer::Observer> observer,
    std::shared_ptr<Watcher> watcher) {
  return framework::task::Combine(
      framework::prime::observer::TaskObserver(std::move(observer)),
      std::vector<framework::task::Task>{TaskWatcher(std::move(watcher))});
}

}  // namespace vardel::tasks
