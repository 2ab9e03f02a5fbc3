#include "src/internal/vardel/command.h"

#include <utility>

namespace vardel {

namespace {
// Beyond the wait's own time-out: the event manager puts a value on the
// wait's queue when the time-out passes, so this margin only guards against
// a manager that never answers.
constexpr std::chrono::seconds kWaitMargin{5};
}  // namespace

CommandExecutor::CommandExecutor(tosk::Bus& bus,
                                 std::shared_ptr<framework::event::Manager> event_manager)
    : bus_(bus), event_manager_(std::move(event_manager)) {}

tosk::Status CommandExecutor::ExecuteCommand(CommandContext& command,
                                             std::chrono::nanoseconds timeout) const {
  auto outcome = event_manager_->WaitFor(timeout, {command.wait_for});
  if (auto s = bus_.PublishToTopic(command.topic, command.message); !s) {
    return tosk::Fail(
        tosk::Error::Wrapf(s.error(), "executor: failed to publish the command {} to a topic {}: ",
                           command.message.type, command.topic));
  }
  auto event = outcome->RecvFor(timeout + kWaitMargin);
  if (event && *event) return tosk::Ok();
  return tosk::Fail(tosk::Error::Wrapf(
      tosk::Error(kErrResponseTimeout),
      "executor: failed to observe the result of the command {} sent to a topic {}: ",
      command.message.type, command.topic));
}

}  // namespace vardel
