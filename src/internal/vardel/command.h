// The command executor: publishes a command and waits for the in-process
// event that confirms it.
//
// The wait is registered on the event manager before the command goes out,
// so a confirmation that arrives at once is never missed. The confirming
// event is whatever the command's filter accepts; it need not answer this
// very command (an adapter's report of all nodes confirms every pending
// request for one).
//
// Thread safety: ExecuteCommand may run on any number of threads at once;
// the executor keeps no state besides its two collaborators.
//
// Commands go out with tosk::Bus::PublishToTopic: global prefix applied, the
// bus's default source on the wire when the message has none; the message is
// not changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/event/filter.h"
#include "framework/event/manager.h"
#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace vardel {

// One command ready to send.
struct CommandContext {
  std::string topic;
  tosk::ToskMessage message;
  // Accepts the event that confirms the command.
  framework::event::FilterPtr wait_for;
};

// The kind of the error when no confirming event came within the time-out:
// "executor: timeout while waiting for command response". Recognise it with
// Error::Is through any wrapping.
inline constexpr tosk::ErrorKind kErrResponseTimeout{
    "executor: timeout while waiting for command response"};

class CommandExecutor {
 public:
  // `bus` (not owned) must outlive the executor; the event manager (not
  // null) is shared.
  CommandExecutor(tosk::Bus& bus, std::shared_ptr<framework::event::Manager> event_manager);

  // Registers the wait for `command.waitFor` (at most `timeout`), publishes
  // the message to `command.topic` and waits for the outcome. Errors:
  //   "executor: failed to publish the command <type> to a topic <topic>:
  //    <bus error>" (the registered wait ends at its time-out);
  //   "executor: failed to observe the result of the command <type> sent to
  //    a topic <topic>: executor: timeout while waiting for command
  //    response", of kind kErrResponseTimeout.
  // Blocks for at most about `timeout`.
  tosk::Status ExecuteCommand(CommandContext& command, std::chrono::nanoseconds timeout) const;

 private:
  tosk::Bus& bus_;
  std::shared_ptr<framework::event::Manager> event_manager_;
};

}  // namespace vardel
