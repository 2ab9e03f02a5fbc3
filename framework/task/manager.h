// The task manager: runs the tasks, each on a thread of its own while it
// runs, so tasks run concurrently with each other but never with themselves.
//
// The threads are a pool of workers (tosk/utils/workers.h, "task-manager"): one
// waits for the next tick of any task, sleeping until it falls due; the
// worker that takes a tick starts another to wait in its place (up to one
// per task) and, after the run, ends one second later if another waits.
// Between runs the manager so holds one thread, and none once every task
// has run that will not run again.
//
// Start begins every task's schedule. A task with a period runs at once,
// then at each tick of its period; ticks are measured from Start, not from
// the end of a run. Ticks that fall due while
// a run is in progress are not queued beyond one: after a long run at most
// one extra run follows at once, and the schedule then keeps to its ticks. A
// task with a zero period runs once at once.
//
// Each run asks the task's voters in order (the first refusal skips the run)
// and then calls its handler. An exception escaping a voter or the handler is
// caught and logged at error level as
//   "task manager: panic occurred while running a task: <what>"
// with the field "stack"; the task's schedule goes on.
//
// Stop ends every worker and waits until each has ended: a run in
// progress, and a run-once task that has not finished, are waited for. A
// stopped manager can be started again; every task then runs at once again.
//
// Thread safety: Start and Stop may be called from any thread, but not from a
// task's voter or handler (Stop waits for that very thread).
#pragma once

#include <memory>
#include <vector>

#include "framework/task/task.h"
#include "tosk/error.h"

namespace framework::task {

// The errors of a Start or Stop in the wrong state.
inline constexpr tosk::ErrorKind kErrAlreadyRunning{
    "task manager: cannot be started as it is already running"};
inline constexpr tosk::ErrorKind kErrNotRunning{
    "task manager: cannot be stopped as it is already not running"};

class Manager {
 public:
  // A running manager is stopped when destroyed.
  virtual ~Manager() = default;

  // Starts the tasks. Fails with kErrAlreadyRunning when running (nothing
  // changes then).
  virtual tosk::Status Start() = 0;

  // Stops the tasks and waits for their threads. Fails with kErrNotRunning
  // when not running.
  virtual tosk::Status Stop() = 0;
};

// A stopped manager of `tasks`.
std::unique_ptr<Manager> NewManager(std::vector<Task> tasks);

}  // namespace framework::task
