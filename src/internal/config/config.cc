/*
 * Maps the settings record to and from its JSON text. DecodeJson builds a field table that the
 * framework reader fills, and EncodeJson writes the same members in the same order with an
 * indented writer. Both put the framework's common members first and then the service's own, so
 * the two key lists must be kept in step.
 */
#include "src/internal/config/config.h"

#include <utility>

namespace vardel::config {

tosk::Status Config::DecodeJson(std::string_view json) {
  // Read into a copy so that a failure half-way changes nothing.
  Config next = *this;
  // Every field points into next, not into *this, so the reader only ever writes the copy.
  framework::config::JsonFields fields;
  next.AppendJsonFields(fields);
  fields.push_back(framework::config::ObjectField("ghost_detection", "GhostDetection",
                                                  next.ghost_detection.JsonFields()));
  fields.push_back(framework::config::StringField("prime_integrity_check_interval",
                                                  &next.prime_integrity_check_interval));
  fields.push_back(framework::config::StringField("adapter_integrity_check_interval",
                                                  &next.adapter_integrity_check_interval));
  fields.push_back(
      framework::config::StringField("adapter_polling_interval", &next.adapter_polling_interval));
  fields.push_back(
      framework::config::Int32Field("mqtt_router_buffer_size", &next.mqtt_router_buffer_size));
  // On any decoding error the status is returned before the assignment, so the copy is dropped and
  // *this keeps all its old values.
  if (auto st = framework::config::DecodeJsonObject(json, "Config", fields); !st) return st;
  *this = std::move(next);
  return tosk::Ok();
}

tosk::Result<std::string> Config::EncodeJson() const {
  tosk::JsonWriter w(tosk::JsonWriter::Style::kIndented);
  w.BeginObject();
  WriteJsonMembers(w);
  w.Key("ghost_detection");
  ghost_detection.WriteJson(w);
  w.Member("prime_integrity_check_interval", prime_integrity_check_interval);
  w.Member("adapter_integrity_check_interval", adapter_integrity_check_interval);
  w.Member("adapter_polling_interval", adapter_polling_interval);
  w.Member("mqtt_router_buffer_size", mqtt_router_buffer_size);
  w.EndObject();
  return w.Finish();
}

}  // namespace vardel::config
