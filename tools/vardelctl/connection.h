// Connection settings of vardelctl: broker, user, client id and password.
//
// Each of broker, user and client id comes from its command-line option or,
// when not given, from the service's own settings, read as the service reads
// them: the factory defaults file, then the data file over it (keys present
// in the data file win; a data file that does not decode is replaced by its
// backup "<data>.bak"). A file that is missing, unreadable or malformed
// contributes nothing. Only "mqtt_server_uri", "mqtt_server_username" and
// "mqtt_client_id_prefix" are read (keys matched exactly, else without regard
// to letter case, as the service does).
//
// The client id is the option's value, or the settings' prefix (default
// "vardel") followed by "-ctl-" and a per-process suffix: never the
// service's own id, which the broker would take away from the service.
//
// The password comes ONLY from --password-file (its first line, without the
// line break) or else from the environment variable VARDEL_MQTT_PASSWORD;
// never from the settings file. Nothing here logs or formats it.
//
// Thread safety: pure functions (they read files).
#pragma once

#include <optional>
#include <string>

#include "tools/vardelctl/command_line.h"
#include "tosk/error.h"

namespace vardelctl {

inline constexpr const char* kPasswordVariable = "VARDEL_MQTT_PASSWORD";
inline constexpr const char* kDefaultBroker = "tcp://127.0.0.1:1883";
inline constexpr const char* kDefaultClientIdPrefix = "vardel";

// The two settings files of the service.
struct SettingsFiles {
  std::string defaults;  // factory defaults
  std::string data;      // the service's working copy
};

// With a configuration directory DIR: DIR/config.json and config.json in
// the working directory; without: /etc/vardel/config.json and
// /var/lib/vardel/config.json.
SettingsFiles SettingsFilesFor(const std::optional<std::string>& config_dir);

// What the settings files say (empty when they say nothing).
struct FileSettings {
  std::string broker;
  std::string username;
  std::string client_id_prefix;
};

// Never fails: unreadable files contribute nothing.
FileSettings ReadSettingsFiles(const SettingsFiles& files);

struct ConnectionSettings {
  std::string broker;
  std::string username;
  std::string client_id;
  std::string password;  // secret: never logged or printed
};

// The settings for `flags`, with `environment_password` the value of
// VARDEL_MQTT_PASSWORD (null when unset) and `client_id_suffix` the suffix of
// a default client id (the process id).
// Error: "cannot read the password file <path>: <reason>" (no content).
tosk::Result<ConnectionSettings> ResolveConnection(const ConnectionFlags& flags,
                                                   const char* environment_password,
                                                   const std::string& client_id_suffix);

}  // namespace vardelctl
