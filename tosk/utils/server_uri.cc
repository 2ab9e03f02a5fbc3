/*
 * Splits a broker URI into scheme, host and optional port. The scheme sets the TLS flag and the
 * default port. A bracketed host runs up to ']', and an unbracketed one runs up to the first ':'.
 * Any port text must be a whole number from 1 to 65535. Every failure goes through Malformed, so
 * each error message starts with the same prefix and quotes the whole input.
 */
#include "tosk/utils/server_uri.h"

#include <charconv>

namespace tosk {
namespace {

Error Malformed(std::string_view uri, std::string_view why) {
  return Error::Format("mqtt transport: server URI \"{}\" {}", uri, why);
}

}  // namespace

Result<ServerUri> ParseServerUri(std::string_view uri) {
  ServerUri out;
  std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return Fail(Malformed(uri, "has no scheme (tcp://)"));
  std::string_view scheme = uri.substr(0, sep);
  if (scheme == "tcp" || scheme == "mqtt") {
    out.port = 1883;
  } else if (scheme == "ssl" || scheme == "mqtts") {
    out.tls = true;
    out.port = 8883;
  } else {
    return Fail(Malformed(uri, "has an unsupported scheme (tcp://, mqtt://, ssl:// or mqtts://)"));
  }
  std::string_view rest = uri.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Malformed(uri, "has an unclosed \"[\""));
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Malformed(uri, "has text after the host"));
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (host.empty()) return Fail(Malformed(uri, "has no host"));
  if (host.find_first_of("/?#@ ") != std::string_view::npos) {
    return Fail(Malformed(uri, "has a malformed host"));
  }
  if (!port.empty() || rest.ends_with(':')) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return Fail(Malformed(uri, "has a malformed port"));
    }
    out.port = n;
  }
  out.host = std::string(host);
  return out;
}

}  // namespace tosk
