// Message voters: the conditions under which a route takes a message.
//
// A route (see routing.h) runs its handler for a message only when every one
// of its voters accepts the message. The framework's voters compare one
// field of the received message exactly (no wildcard matching, no case
// folding); Not inverts another voter.
//
// A voter that looks at the payload refuses a message without one (the
// router never offers such a message to a route, so this only matters for
// direct calls).
//
// Thread safety: the router calls voters from several workers at once; the
// framework's voters hold only their fixed argument and are safe for that.
// A voter made with MessageVoterFn is as safe as its function.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tosk/message.h"

namespace framework::router {

class MessageVoter {
 public:
  virtual ~MessageVoter() = default;
  // True when the message is accepted. An exception escaping Vote is caught
  // by the router and reported as a panic of the route.
  virtual bool Vote(const tosk::Message& message) = 0;
};

using MessageVoterPtr = std::shared_ptr<MessageVoter>;

// A voter that calls `fn`. A null `fn` refuses every message.
MessageVoterPtr MessageVoterFn(std::function<bool(const tosk::Message&)> fn);

// Accepts a message whose payload's type equals `type`.
MessageVoterPtr ForType(std::string type);

// Accepts a message whose payload's service ("serv") equals `service`.
MessageVoterPtr ForService(std::string service);

// Accepts a message whose topic text equals `topic` (the topic as received,
// without the transport's global prefix).
MessageVoterPtr ForTopic(std::string topic);

// Accepts a message whose parsed address has the resource type
// `resourceType` ("dev", "ad", "app", ...).
MessageVoterPtr ForResourceType(std::string resourceType);

// Accepts a message that `voter` refuses. A null `voter` counts as one that
// refuses everything, so Not(nullptr) accepts everything.
MessageVoterPtr Not(MessageVoterPtr voter);

}  // namespace framework::router
