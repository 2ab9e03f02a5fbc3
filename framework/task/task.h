// Periodic tasks: a function, its period and the voters that may veto a run.
//
// A task with a positive period runs at once when the task manager starts,
// then at each tick of its period; a task with a zero period runs once. Each
// run first asks the voters in order; the first refusal skips that run.
//
// Thread safety: a task's handler and voters are called from a thread of the
// task manager, never overlapping with themselves, but concurrently with every
// other task and thread of the service: they must guard shared state.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <vector>

namespace framework::task {

class Voter {
 public:
  virtual ~Voter() = default;
  // False to skip the coming run.
  virtual bool Vote() = 0;
};

using VoterPtr = std::shared_ptr<Voter>;

// A voter that calls `fn`. A null `fn` never refuses.
VoterPtr VoterFn(std::function<bool()> fn);

struct Task {
  std::function<void()> handler;
  // The period; zero (or less) means run once.
  std::chrono::nanoseconds duration{0};
  std::vector<VoterPtr> voters;
};

// A task running `handler` every `duration` (once when zero). A null voter is
// left out.
Task New(std::function<void()> handler, std::chrono::nanoseconds duration,
         std::vector<VoterPtr> voters = {});

// The tasks of every list, in the order of the arguments.
template <std::same_as<std::vector<Task>>... Lists>
std::vector<Task> Combine(const Lists&... lists) {
  std::vector<Task> all;
  all.reserve((std::size_t{0} + ... + lists.size()));
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

}  // namespace framework::task
