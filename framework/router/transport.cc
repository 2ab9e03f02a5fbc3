/*
 * Adapts a tosk::Bus to the router's Transport interface: each call is passed straight to the bus.
 * NewMqttTransportAdapter wraps the adapter in a shared pointer.
 */
#include "framework/router/transport.h"

#include <utility>

namespace framework::router {
namespace {

class MqttTransportAdapter final : public Transport {
 public:
  explicit MqttTransportAdapter(tosk::Bus& transport) : transport_(transport) {}

  void RegisterChannel(const std::string& name, tosk::MessageCh ch) override {
    transport_.RegisterChannel(name, std::move(ch), nullptr);
  }
  void UnregisterChannel(const std::string& name) override { transport_.UnregisterChannel(name); }
  tosk::Status Publish(const tosk::Address& address, const tosk::ToskMessage& message) override {
    return transport_.Publish(address, message);
  }
  std::string DefaultSource() const override { return transport_.DefaultSource(); }

 private:
  // Held by reference, not owned, so the bus must outlive the adapter and every copy of the
  // returned pointer.
  tosk::Bus& transport_;
};

}  // namespace

std::shared_ptr<Transport> NewMqttTransportAdapter(tosk::Bus& transport) {
  return std::make_shared<MqttTransportAdapter>(transport);
}

}  // namespace framework::router
