// For tests of routes: what the router would publish for one message.
//
// Thread safety: as Answer (route.h).
#pragma once

#include <memory>
#include <optional>

#include "framework/router/route.h"
#include "tosk/message.h"

namespace framework::router {

// The payload the router would publish for `message` on `route` (without
// the bus's default "src") with the address it would go to (no global
// prefix kept); nothing when nothing would be published. Does not check
// Matches. Exceptions of the route propagate.
inline std::optional<tosk::Message> PublishedAnswer(const Route& route,
                                                    const tosk::Message& message) {
  std::optional<Reply> reply = Answer(route, message);
  if (!reply.has_value() || !reply->address.has_value()) return std::nullopt;
  tosk::Message out;
  out.addr = std::make_shared<const tosk::Address>(*reply->address);
  out.payload = reply->payload;
  return out;
}

}  // namespace framework::router
