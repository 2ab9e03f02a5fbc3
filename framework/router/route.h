// Route: one route of the router, a plain value: which messages it takes,
// the function that processes them and how it answers.
//
//   Route{.type = "cmd.device_status.get_report",
//         .service = "vardel",
//         .process = HandleStatusQuery(store)}
//
// A route takes a message when every match field that is set (not empty)
// holds; a route without match fields takes every message. The fields
// compare exactly (no wildcards, no case folding):
//   type           the payload's "type" equals it;
//   service        the payload's "serv" equals it;
//   topic          the topic as received (without the transport's global
//                  prefix) equals it;
//   resource_type  the parsed address's resource type ("dev", "ad", "app",
//                  ...) equals it;
//   not_type       the payload's "type" differs from it;
//   not_service    the payload's "serv" differs from it.
// A message without a payload or address fails the fields that read them,
// and passes not_type and not_service (the router never offers a message
// without a payload to a route; this matters for direct calls only).
//
// Answer runs a route for a message: with a locker (HandlerConfig::locker),
// a message is refused while the locker is held elsewhere: the processing
// function is not called and the outcome is the error
//   "another operation is already running, skipping message";
// otherwise the locker is held while the function runs and released after,
// also when it throws. A null function returns nothing. The outcome goes to
// DecideReply (reply.h), which makes the reply and logs what it says.
//
// Ownership: a Route is a value that owns its match fields, function and
// HandlerConfig; copies share the function's captures and the locker.
//
// Thread safety: a Route is not changed while the router holds it; the router
// calls Matches and Answer from several workers at once, so the processing
// function and the locker must be safe for concurrent calls. Matches never
// throws; an exception escaping the processing function or the locker
// propagates out of Answer (the router reports it as a panic, router.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/router/reply.h"
#include "tosk/message.h"

namespace framework::router {

inline constexpr std::string_view kLockedErrorText =
    "another operation is already running, skipping message";

// A route's logic: takes the received message and returns a reply payload,
// nothing, or an error. Expected failures are returned as errors; an
// exception escaping it is a panic.
using ProcessFn = std::function<ProcessResult(const tosk::Message&)>;

struct Route {
  // Match fields (see above); empty: not checked.
  std::string type;
  std::string service;
  std::string topic;
  std::string resource_type;
  std::string not_type;
  std::string not_service;
  // The route's logic; null: returns nothing.
  ProcessFn process;
  // How the route answers (reply.h).
  HandlerConfig handler;
};

// True when `route` takes `message` (see above).
bool Matches(const Route& route, const tosk::Message& message);

// Runs `route`'s processing function for `message` under the route's locker
// and returns DecideReply's reply (see reply.h); nothing when there is
// nothing to publish. Does not check Matches.
std::optional<Reply> Answer(const Route& route, const tosk::Message& message,
                            bool preserve_global_prefix = false);

}  // namespace framework::router
