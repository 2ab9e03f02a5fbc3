// Routing: one route of the router, a handler and the voters that decide
// which messages it takes.
//
//   auto route = NewRouting(NewMessageHandler(MessageProcessorFn(fn)),
//                           ForType("cmd.device_status.get_report"),
//                           ForService("vardel"));
//   std::vector<Routing> routes = Combine(configRoutes, route, otherRoutes);
//
// A route takes a message when every voter accepts it, asked in list order
// and stopping at the first refusal; a route without voters takes every
// message. Routings are values: Wrap and Combine make new ones and leave
// their arguments unchanged. The handler and voters are shared, not copied.
//
// Thread safety: a Routing is not changed after it is made; Vote may be
// called from several threads at once when its voters allow it.
#pragma once

#include <concepts>
#include <utility>
#include <vector>

#include "framework/router/handler.h"
#include "framework/router/voter.h"
#include "tosk/message.h"

namespace framework::router {

class Routing {
 public:
  Routing(MessageHandlerPtr handler, std::vector<MessageVoterPtr> voters);

  const MessageHandlerPtr& Handler() const { return handler_; }
  const std::vector<MessageVoterPtr>& Voters() const { return voters_; }

  // True when every voter accepts `message` (asked in order, stopping at the
  // first refusal). A null voter refuses. Exceptions of voters propagate.
  bool Vote(const tosk::Message& message) const;

  // A new routing with the same handler whose voters are `voters` followed by
  // this routing's own.
  Routing Wrap(std::vector<MessageVoterPtr> voters) const;

  template <typename... Vs>
  requires(sizeof...(Vs) > 0 && (std::convertible_to<Vs, MessageVoterPtr> && ...)) Routing
      Wrap(Vs&&... voters)
  const { return Wrap(std::vector<MessageVoterPtr>{std::forward<Vs>(voters)...}); }

 private:
  MessageHandlerPtr handler_;
  std::vector<MessageVoterPtr> voters_;
};

// A routing of `handler` with `voters` in the given order.
Routing NewRouting(MessageHandlerPtr handler, std::vector<MessageVoterPtr> voters = {});

template <typename... Vs>
requires(sizeof...(Vs) > 0 && (std::convertible_to<Vs, MessageVoterPtr> && ...)) Routing
    NewRouting(MessageHandlerPtr handler, Vs&&... voters) {
  return NewRouting(std::move(handler), std::vector<MessageVoterPtr>{std::forward<Vs>(voters)...});
}

namespace internal {
inline void AppendRoutes(std::vector<Routing>& out, const Routing& route) { out.push_back(route); }
inline void AppendRoutes(std::vector<Routing>& out, const std::vector<Routing>& routes) {
  out.insert(out.end(), routes.begin(), routes.end());
}
}  // namespace internal

// One list of the given routes and lists of routes, in argument order.
template <typename... Rs>
std::vector<Routing> Combine(const Rs&... routes) {
  std::vector<Routing> out;
  (internal::AppendRoutes(out, routes), ...);
  return out;
}

}  // namespace framework::router
