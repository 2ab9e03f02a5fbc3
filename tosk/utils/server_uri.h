// The broker address of the service's settings ("mqtt_server_uri").
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tosk/error.h"

namespace tosk {

struct ServerUri {
  std::string host;  // a name, an IPv4 address or an IPv6 address (no brackets)
  int port = 1883;
  bool tls = false;  // the connection is TLS, checked against the system's CA certificates
};

// Reads "scheme://host[:port]": scheme "tcp" or "mqtt" (plain, port 1883 by
// default) or "ssl" or "mqtts" (TLS, port 8883 by default); an IPv6 host in
// brackets ("tcp://[::1]:1883"); a trailing "/" is allowed. Errors: another
// scheme (web sockets are not supported), no host, a port that is not a number
// from 1 to 65535, anything after the port.
Result<ServerUri> ParseServerUri(std::string_view uri);

}  // namespace tosk
