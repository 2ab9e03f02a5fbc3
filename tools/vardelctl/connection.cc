/*
 * Works out the broker, user, client id and password vardelctl connects with. Command-line flags
 * come first. The service's settings files fill any missing option: the defaults file is decoded
 * first, then the data file over it, falling back to its ".bak" copy. The password comes from a
 * password file or an environment value and never from the files.
 */
#include "tools/vardelctl/connection.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "framework/config/json_fields.h"
#include "framework/storage/file_system.h"

namespace vardelctl {
namespace {

// Decodes `path` over `out` (into a copy first, so a failed read changes
// nothing). False when the file is missing or does not decode.
bool DecodeOver(const std::string& path, FileSettings& out) {
  // A read failure leaves `out` untouched and returns false.
  auto text = framework::storage::DefaultFileSystem()->ReadFile(path);
  if (!text) return false;
  FileSettings copy = out;
  namespace fc = framework::config;
  const fc::JsonFields fields = {
      fc::StringField("mqtt_server_uri", &copy.broker),
      fc::StringField("mqtt_server_username", &copy.username),
      fc::StringField("mqtt_client_id_prefix", &copy.client_id_prefix),
  };
  // A decode failure returns before `out` is assigned, so half-decoded keys never reach the
  // caller.
  if (!fc::DecodeJsonObject(*text, "Config", fields)) return false;
  out = std::move(copy);
  return true;
}

}  // namespace

SettingsFiles SettingsFilesFor(const std::optional<std::string>& config_dir) {
  // With a directory "/etc/cfg" the pair is "/etc/cfg/config.json" and "config.json"; an empty
  // directory gives "config.json" for both.
  if (!config_dir) return {"/etc/vardel/config.json", "/var/lib/vardel/config.json"};
  std::string dir = *config_dir;
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return {dir + "config.json", "config.json"};
}

FileSettings ReadSettingsFiles(const SettingsFiles& files) {
  FileSettings s;
  (void)DecodeOver(files.defaults, s);
  // The backup is tried whenever the data file fails, whether it is missing or does not decode.
  // The defaults already in `s` stay where neither sets a key.
  if (!DecodeOver(files.data, s)) (void)DecodeOver(files.data + ".bak", s);
  return s;
}

tosk::Result<ConnectionSettings> ResolveConnection(const ConnectionFlags& flags,
                                                   const char* environment_password,
                                                   const std::string& client_id_suffix) {
  ConnectionSettings c;
  if (flags.password_file) {
    std::ifstream in(*flags.password_file, std::ios::binary);
    // errno is taken straight after the open, before later calls can change it, so the message
    // names the open's own failure.
    const int err = errno;
    if (!in) {
      return tosk::Fail(fmt::format("cannot read the password file {}: {}", *flags.password_file,
                                    std::strerror(err)));
    }
    // Only the first line is kept. An empty file is not an error (only bad() fails) and gives an
    // empty password.
    std::getline(in, c.password);
    if (in.bad()) {
      return tosk::Fail(
          fmt::format("cannot read the password file {}: read error", *flags.password_file));
    }
    // Drops the carriage return a CRLF file leaves after getline.
    if (c.password.ends_with('\r')) c.password.pop_back();
  } else if (environment_password) {
    c.password = environment_password;
  }

  // The files are read only when an option is missing.
  FileSettings file;
  if (!flags.broker || !flags.username || !flags.client_id) {
    file = ReadSettingsFiles(SettingsFilesFor(flags.config_dir));
  }
  c.broker = flags.broker ? *flags.broker : file.broker;
  // An empty broker, from the file or from an empty flag, falls back to kDefaultBroker.
  if (c.broker.empty()) c.broker = kDefaultBroker;
  c.username = flags.username ? *flags.username : file.username;
  if (flags.client_id) {
    c.client_id = *flags.client_id;
  } else {
    const std::string prefix =
        file.client_id_prefix.empty() ? kDefaultClientIdPrefix : file.client_id_prefix;
    // With the default prefix and a suffix of 4242 this gives "vardel-ctl-4242".
    c.client_id = prefix + "-ctl-" + client_id_suffix;
  }
  return c;
}

}  // namespace vardelctl
