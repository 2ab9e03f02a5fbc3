#include "src/internal/config/config.h"

#include <utility>

namespace vardel::config {

tosk::Status Config::DecodeJson(std::string_view json) {
  // Read into a copy so that a failure half-way changes nothing.
  Config next = *this;
  framework::config::JsonFields fields;
  next.AppendJsonFields(fields);
  fields.push_back(framework::config::ObjectField("ghost_detection", "GhostDetection",
                                                  next.GhostDetection.JsonFields()));
  fields.push_back(framework::config::StringField("prime_integrity_check_interval",
                                                  &next.PrimeIntegrityCheckInterval));
  fields.push_back(framework::config::StringField("adapter_integrity_check_interval",
                                                  &next.AdapterIntegrityCheckInterval));
  fields.push_back(
      framework::config::StringField("adapter_polling_interval", &next.AdapterPollingInterval));
  fields.push_back(
      framework::config::Int32Field("mqtt_router_buffer_size", &next.MQTTRouterBufferSize));
  if (auto st = framework::config::DecodeJsonObject(json, "Config", fields); !st) return st;
  *this = std::move(next);
  return tosk::Ok();
}

tosk::Result<std::string> Config::EncodeJson() const {
  tosk::JsonWriter w(tosk::JsonWriter::Style::kIndented);
  w.BeginObject();
  WriteJsonMembers(w);
  w.Key("ghost_detection");
  GhostDetection.WriteJson(w);
  w.Member("prime_integrity_check_interval", PrimeIntegrityCheckInterval);
  w.Member("adapter_integrity_check_interval", AdapterIntegrityCheckInterval);
  w.Member("adapter_polling_interval", AdapterPollingInterval);
  w.Member("mqtt_router_buffer_size", MQTTRouterBufferSize);
  w.EndObject();
  return w.Finish();
}

}  // namespace vardel::config
