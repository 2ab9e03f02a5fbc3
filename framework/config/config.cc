#include "framework/config/config.h"

namespace framework::config {

void Default::AppendJsonFields(JsonFields& fields) {
  fields.push_back(StringField("mqtt_server_uri", &MQTTServerURI));
  fields.push_back(StringField("mqtt_server_username", &MQTTUsername));
  fields.push_back(StringField("mqtt_server_password", &MQTTPassword));
  fields.push_back(StringField("mqtt_client_id_prefix", &MQTTClientIDPrefix));
  fields.push_back(StringField("info_file", &InfoFile));
  fields.push_back(StringField("log_file", &LogFile));
  fields.push_back(StringField("log_level", &LogLevel));
  fields.push_back(StringField("log_format", &LogFormat));
  fields.push_back(StringField("configured_at", &ConfiguredAt));
}

void Default::WriteJsonMembers(tosk::JsonWriter& w) const {
  w.Member("mqtt_server_uri", MQTTServerURI);
  w.Member("mqtt_server_username", MQTTUsername);
  w.Member("mqtt_server_password", MQTTPassword);
  w.Member("mqtt_client_id_prefix", MQTTClientIDPrefix);
  w.Member("info_file", InfoFile);
  w.Member("log_file", LogFile);
  w.Member("log_level", LogLevel);
  w.Member("log_format", LogFormat);
  w.Member("configured_at", ConfiguredAt);
}

}  // namespace framework::config
