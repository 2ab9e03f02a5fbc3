// Bus: the one seam between the service and the message bus.
//
// Everything above the messaging library reaches the broker through this
// interface: connecting and disconnecting, the subscriptions, the consumer
// queues ("channels") that received messages are fanned out to, and
// publishing. MqttTransport (mqtt_transport.h) is the implementation over
// MQTT; tests use FakeBus (testing/fake_bus.h). Shaped like LevelDB's Env:
// callers hold a `Bus&` (or a shared pointer) and never the concrete type, so
// a test swaps the whole bus at one place. Both implementations hand received
// messages to the channels through a Fanout (fanout.h).
//
// Ownership: the bus does not own its callers; a caller that keeps a `Bus&`
// must not outlive the bus. Channels are shared between the bus and their
// owner while registered.
//
// Thread safety: every method may be called from any thread at once, also
// from a consumer that reads one of the bus's channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tosk/address.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/utils/chan.h"

namespace tosk {

// A consumer queue; its owner chooses the capacity and shares it with the
// bus while it is registered.
using MessageCh = std::shared_ptr<Chan<Message>>;

// Makes a MessageCh of the given capacity.
inline MessageCh NewMessageCh(std::size_t capacity) {
  return std::make_shared<Chan<Message>>(capacity);
}

// Interest of a channel decided by a function of the topic (without global
// prefix), the address and the decoded record (null when none). It runs on
// the bus's delivering thread and must not block; an exception escaping it
// counts as "not interested".
using FilterFunc =
    std::function<bool(const std::string& topic, const Address& addr, const ToskMessage* msg)>;

// The kind of Start's error when its stop token was requested before a
// connection was made (the text is the error's whole text).
inline constexpr ErrorKind kErrStartCancelled{"mqtt transport: start cancelled"};

class Bus {
 public:
  virtual ~Bus() = default;

  // Connects, giving up promptly with kErrStartCancelled once `stop` is
  // requested before a connection is made. Other errors: the
  // implementation's (see MqttTransport::Start), for example the broker's
  // refusal as "mqtt transport: <reason>".
  virtual Status Start(std::stop_token stop) = 0;
  // Disconnects; may be called from another thread while Subscribe waits,
  // which then ends with an error. Does nothing when not started.
  virtual void Stop() = 0;
  // True while the bus holds a connection to the broker.
  virtual bool IsConnected() const = 0;

  // Subscribes to `topic` (and keeps it across reconnections) / forgets it.
  // A blank topic succeeds at once. Errors (see MqttTransport): an invalid
  // filter ("mqtt transport: invalid subscription topic \"<topic>\""), no
  // connection ("mqtt transport: not connected"), the broker's refusal, a
  // time-out (kErrSubscribeTimedOut, kErrUnsubscribeTimedOut).
  virtual Status Subscribe(const std::string& topic) = 0;
  virtual Status Unsubscribe(const std::string& topic) = 0;

  // Delivers received messages that `filter` admits (every message when the
  // filter is empty) to `ch` under `name`, replacing the channel and the
  // filter of that name, until unregistered. See Fanout for how a full
  // channel is served.
  virtual void RegisterChannel(const std::string& name, MessageCh ch, FilterFunc filter) = 0;
  // Stops delivering to the channel `name`; once it returns nothing more is
  // put on it. An unknown name does nothing.
  virtual void UnregisterChannel(const std::string& name) = 0;

  // Publishes `message` on the topic of `address` / on `topic`, without
  // waiting for the outcome; changes neither. A message without "src" goes
  // out with DefaultSource(). Errors (nothing was published): see
  // MqttTransport::Publish; among them "mqtt transport: publish to <topic>:
  // mqtt transport: not connected" when the bus is not running.
  virtual Status Publish(const Address& address, const ToskMessage& message) = 0;
  virtual Status PublishToTopic(const std::string& topic, const ToskMessage& message) = 0;

  // The "src" given to published messages that have none.
  virtual std::string DefaultSource() const = 0;

  // Since when the bus's delivering thread has been offering the message it
  // is on to the channels; nothing while it waits (the default). For a
  // liveness check; never blocks.
  virtual std::optional<std::chrono::steady_clock::time_point> DispatchBusySince() const {
    return std::nullopt;
  }
};

}  // namespace tosk
