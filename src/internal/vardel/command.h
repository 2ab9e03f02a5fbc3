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
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/event/filter.h"
#include "framework/event/manager.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/mqtt_transport.h"

namespace vardel {

// Publishes a message as JSON to a topic (the transport's PublishToTopic:
// global prefix applied, the default source on the wire when the message has
// none; the message is not changed). Returns the transport's error when
// nothing was published.
using TopicPublisher =
    std::function<tosk::Status(const std::string& topic, const tosk::ToskMessage&)>;

// The publisher over `transport`, which must outlive it.
TopicPublisher PublishThrough(tosk::MqttTransport& transport);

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
  // Neither argument may be empty or null; the event manager is shared.
  CommandExecutor(TopicPublisher publish, std::shared_ptr<framework::event::Manager> eventManager);

  // Registers the wait for `command.waitFor` (at most `timeout`), publishes
  // the message to `command.topic` and waits for the outcome. Errors:
  //   "executor: failed to publish the command <type> to a topic <topic>:
  //    <transport error>" (the registered wait ends at its time-out);
  //   "executor: failed to observe the result of the command <type> sent to
  //    a topic <topic>: executor: timeout while waiting for command
  //    response", of kind kErrResponseTimeout.
  // Blocks for at most about `timeout`.
  tosk::Status ExecuteCommand(CommandContext& command, std::chrono::nanoseconds timeout) const;

 private:
  TopicPublisher publish_;
  std::shared_ptr<framework::event::Manager> event_manager_;
};

}  // namespace vardel
