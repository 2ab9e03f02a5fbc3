/*
 * Implements routes as a shared handler plus ordered voters: Vote ANDs the voters and stops at the
 * first refusal, and Wrap returns a new routing whose added voters run first.
 */
#include "framework/router/routing.h"

namespace framework::router {

Routing::Routing(MessageHandlerPtr handler, std::vector<MessageVoterPtr> voters)
    : handler_(std::move(handler)), voters_(std::move(voters)) {}

bool Routing::Vote(const tosk::Message& message) const {
  for (const MessageVoterPtr& voter : voters_) {
    if (voter == nullptr || !voter->Vote(message)) return false;
  }
  return true;
}

Routing Routing::Wrap(std::vector<MessageVoterPtr> voters) const {
  // Appends to the by-value copy, so this routing's voters_ stay unchanged.
  voters.insert(voters.end(), voters_.begin(), voters_.end());
  return Routing(handler_, std::move(voters));
}

Routing NewRouting(MessageHandlerPtr handler, std::vector<MessageVoterPtr> voters) {
  return Routing(std::move(handler), std::move(voters));
}

}  // namespace framework::router
