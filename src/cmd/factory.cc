#include "src/cmd/factory.h"

#include "framework/bootstrap/command_line.h"
#include "framework/bootstrap/working_directory.h"

namespace vardel::cmd {

config::Service& Factory::getConfigService() {
  if (!configService_) {
    std::string configDir = framework::bootstrap::GetConfigurationDirectory();
    std::string workDir = framework::bootstrap::GetWorkingDirectory();
    configService_ = std::make_unique<config::Service>(configDir, workDir);
  }
  return *configService_;
}

tosk::Result<tosk::MqttTransport*> Factory::getMQTT() {
  if (!mqtt_) {
    const config::Config& c = getConfigService().Model();
    auto t = tosk::NewMqttTransport(c.MQTTServerURI, c.MQTTClientIDPrefix, c.MQTTUsername,
                                    c.MQTTPassword, true, 1, 1, tosk::MqttTransportOptions{});
    if (!t) return tosk::Fail(t.error());
    mqtt_ = std::move(*t);
    mqtt_->SetDefaultSource("vardel");
  }
  return mqtt_.get();
}

}  // namespace vardel::cmd
