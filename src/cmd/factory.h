// The component registry of the process: one slot per component, filled by
// its getter on first use and shared by every later caller. Used on the
// start-up thread only; components live until the process ends.
#pragma once

#include <memory>

#include "src/internal/config/service.h"
#include "tosk/mqtt_transport.h"

namespace vardel::cmd {

class Factory {
 public:
  // The configuration service over the configuration directory (command
  // line) and the working directory. Not loaded here.
  config::Service& getConfigService();
  // The transport from the loaded settings: clean session, QoS 1 both ways,
  // default source "vardel". Created only; the application connects it.
  tosk::Result<tosk::MqttTransport*> getMQTT();

 private:
  std::unique_ptr<config::Service> configService_;
  std::unique_ptr<tosk::MqttTransport> mqtt_;
};

}  // namespace vardel::cmd
