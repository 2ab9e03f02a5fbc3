/*
 * Builds tasks and callable-backed voters; New erases null voter pointers so the manager can call
 * each kept voter without a check.
 */
#include "framework/task/task.h"

#include <utility>

namespace framework::task {
namespace {

class FunctionVoter final : public Voter {
 public:
  explicit FunctionVoter(std::function<bool()> fn) : fn_(std::move(fn)) {}
  // An empty fn counts as consent, so VoterFn(nullptr) never skips a run.
  bool Vote() override { return !fn_ || fn_(); }

 private:
  std::function<bool()> fn_;
};

}  // namespace

VoterPtr VoterFn(std::function<bool()> fn) {
  return std::make_shared<FunctionVoter>(std::move(fn));
}

Task New(std::function<void()> handler, std::chrono::nanoseconds duration,
         std::vector<VoterPtr> voters) {
  std::erase(voters, nullptr);
  return Task{std::move(handler), duration, std::move(voters)};
}

}  // namespace framework::task
