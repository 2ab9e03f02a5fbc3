// Transport: what the router needs of the MQTT transport.
//
// The router registers one message channel, reads every received message
// from it, and publishes its results. NewMqttTransportAdapter gives this view
// of a tosk::Bus; tests give the router a fake.
//
// Thread safety: every method may be called from any thread (the router
// publishes from several workers at once).
#pragma once

#include <memory>
#include <string>

#include "tosk/address.h"
#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/mqtt_transport.h"

namespace framework::router {

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers received messages to `ch` under `name` (replacing a channel of
  // that name) until unregistered.
  virtual void RegisterChannel(const std::string& name, tosk::MessageCh ch) = 0;
  // Stops delivering to the channel `name`; once it returns nothing more is
  // put on it. An unknown name does nothing.
  virtual void UnregisterChannel(const std::string& name) = 0;
  // Publishes `message` on the topic of `address`; changes neither (see
  // tosk::MqttTransport::Publish). Errors: the transport's (nothing was
  // published).
  virtual tosk::Status Publish(const tosk::Address& address, const tosk::ToskMessage& message) = 0;
  // The "src" Publish gives a message without one (for log lines that show
  // the message as sent). The default, for fakes: none.
  virtual std::string DefaultSource() const { return {}; }
};

// The router's view of `transport`, which must outlive the returned object.
std::shared_ptr<Transport> NewMqttTransportAdapter(tosk::Bus& transport);

}  // namespace framework::router
