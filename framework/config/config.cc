/*
 * Binds each member of Default to its JSON key twice, for reading through JsonFields and for
 * writing through a JsonWriter, in the same order. The readers hold pointers into this record.
 */
#include "framework/config/config.h"

namespace framework::config {

void Default::AppendJsonFields(JsonFields& fields) {
  fields.push_back(StringField("mqtt_server_uri", &mqtt_server_uri));
  // The key says mqtt_server_username while the member is mqtt_username; both lists must keep this
  // pairing so a written file reads back.
  fields.push_back(StringField("mqtt_server_username", &mqtt_username));
  fields.push_back(StringField("mqtt_server_password", &mqtt_password));
  fields.push_back(StringField("mqtt_client_id_prefix", &mqtt_client_id_prefix));
  fields.push_back(StringField("info_file", &info_file));
  fields.push_back(StringField("log_file", &log_file));
  fields.push_back(StringField("log_level", &log_level));
  fields.push_back(StringField("log_format", &log_format));
  fields.push_back(StringField("configured_at", &configured_at));
}

void Default::WriteJsonMembers(tosk::JsonWriter& w) const {
  w.Member("mqtt_server_uri", mqtt_server_uri);
  w.Member("mqtt_server_username", mqtt_username);
  w.Member("mqtt_server_password", mqtt_password);
  w.Member("mqtt_client_id_prefix", mqtt_client_id_prefix);
  w.Member("info_file", info_file);
  w.Member("log_file", log_file);
  w.Member("log_level", log_level);
  w.Member("log_format", log_format);
  w.Member("configured_at", configured_at);
}

}  // namespace framework::config
