// Default: the settings every service of the framework keeps, the common part
// of a service's settings record.
//
// A service embeds Default in its own record (by deriving from it) and
// writes and reads these members first, in this order:
//   "mqtt_server_uri", "mqtt_server_username", "mqtt_server_password",
//   "mqtt_client_id_prefix", "info_file", "log_file", "log_level",
//   "log_format", "configured_at".
// Every member is always written, also when empty.
//
// mqtt_password is a secret: nothing here logs or formats it, and neither may
// the embedding service.
//
// Thread safety: a plain value; the owner guards it.
#pragma once

#include <string>

#include "framework/config/json_fields.h"
#include "tosk/json_writer.h"

namespace framework::config {

struct Default {
  std::string mqtt_server_uri;
  std::string mqtt_username;
  std::string mqtt_password;
  std::string mqtt_client_id_prefix;
  // Stored, not used by the framework.
  std::string info_file;
  // Log destination; empty for standard error.
  std::string log_file;
  std::string log_level;
  std::string log_format;
  // The local time of the last change, RFC 3339 to the second.
  std::string configured_at;

  // Appends the readers of the members above to `fields`, writing into this
  // record (which must outlive the fields).
  void AppendJsonFields(JsonFields& fields);

  // Writes the members above, in order, into the object that `w` has open.
  void WriteJsonMembers(tosk::JsonWriter& w) const;

  bool operator==(const Default&) const = default;
};

}  // namespace framework::config
