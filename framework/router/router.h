// The message router: the one path by which received TOSK messages reach the
// service's routes.
//
// Start registers a message channel with the bus under the router's channel
// identifier and starts the workers: up to the concurrency (5 by default)
// handle messages at once. While the channel is quiet only one worker thread
// ("router") waits; one more is started whenever a message is taken while no
// other worker waits, and workers beyond the one waiting end 10 s after their
// last message (see tosk/utils/workers.h). Each worker takes the next message from
// the channel and offers it to every route in list order, one route after the
// other on that worker: a route that matches the message (Matches, route.h)
// is answered (Answer: its processing function, then DecideReply, reply.h),
// and the router publishes the reply on the address DecideReply chose.
// Several routes may handle the same message; each publishes its own result.
// A message without a decoded payload is offered to no route.
//
// The router decides nothing about a reply: what is published and where
// ("resp_to", corid, global prefix, reports) is DecideReply's, with
// Config::preserve_global_prefix. A failed publication is logged at error
// level as
//   "failed to publish response"   (fields error, topic, message)
// where topic is the reply address before "resp_to" (Reply::record) and
// message the payload as sent (with the bus's default "src"); the result is
// dropped.
//
// An exception escaping a processing function, a locker, a publication or a
// callback is a panic: it is caught, logged at error level as
//   "message router: panic occurred while processing message: <what>"
// with the fields topic, service, type and stack (the worker's stack trace),
// then the panic callback (if set) is called; the worker goes on with the
// next route and the next message.
//
// Ownership: the router keeps a reference to the bus, which must outlive it,
// and owns its routes and Config.
//
// Thread safety: every method may be called from any thread except a worker
// of the same router (Stop waits for the workers; called from one, it fails).
// Processing functions, lockers and the callbacks are called from several
// workers at once and must be safe for that. Results of different messages
// may be published in another order than their requests arrived.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/router/route.h"
#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace framework::router {

// Kinds of the errors of Start and Stop (the texts are the errors' whole
// texts).
inline constexpr tosk::ErrorKind kErrAlreadyRunning{
    "message router: cannot be started as it is already running"};
inline constexpr tosk::ErrorKind kErrNotRunning{
    "message router: cannot be stopped as it is already not running"};
inline constexpr tosk::ErrorKind kErrStopFromWorker{
    "message router: cannot be stopped from one of its own workers"};
inline constexpr std::string_view kPanicLogPrefix =
    "message router: panic occurred while processing message: ";
inline constexpr std::string_view kPublishFailedLog = "failed to publish response";

inline constexpr int kDefaultBuffer = 10;
inline constexpr int kDefaultConcurrency = 5;

// What one route did with one message; given to the stats callback after the
// result was published, for every message the route matched.
struct Stats {
  tosk::Message input_message;                     // the received message
  std::optional<tosk::Message> output_message;     // the route's record (Reply::record), or none
  std::chrono::nanoseconds processing_duration{};  // time spent in Answer
};

using StatsCallback = std::function<void(const Stats& stats)>;
// Called after a panic was logged, with the message and the panic's
// description (the text of the log line after its prefix).
using PanicCallback = std::function<void(const tosk::Message& message, const std::string& panic)>;

// The router's settings, fixed at construction.
struct Config {
  // Capacity of the message channel: >= 0 (0: a rendezvous channel, a
  // message is handed over only to a waiting worker); a negative value means
  // kDefaultBuffer.
  int buffer = kDefaultBuffer;
  // Number of workers: >= 1; a smaller value means 1.
  int concurrency = kDefaultConcurrency;
  bool preserve_global_prefix = false;  // results go out with the request's global prefix
  PanicCallback panic_callback;         // called after a panic was logged (null: none)
  StatsCallback stats_callback;         // called after each handled route (null: none)
  // Which received messages the router's channel takes, decided on the
  // bus's delivering thread before they are queued (null: every one).
  tosk::FilterFunc filter;
};

class Router {
 public:
  // A running router is stopped when destroyed.
  virtual ~Router() = default;

  // Registers a new channel of `buffer` capacity with the bus (with the
  // config's filter; none: every received message) and starts `concurrency` workers. Error:
  // kErrAlreadyRunning (nothing changes).
  virtual tosk::Status Start() = 0;

  // Unregisters the channel, then waits until every worker has finished the
  // message it is processing; messages still queued are discarded. A stopped
  // router can be started again. Errors: kErrNotRunning; kErrStopFromWorker
  // when called from a route of this router (it keeps running).
  virtual tosk::Status Stop() = 0;

  // Since when the longest-busy worker has been handling the message it is
  // on (its routes and their publications); nothing while every worker waits
  // for a message, and before the first Start. For a liveness check: never
  // blocks, not even while Stop waits for the workers.
  virtual std::optional<std::chrono::steady_clock::time_point> BusySince() const {
    return std::nullopt;
  }
};

// A stopped router reading channel `channel_id` of `bus` (not owned; must
// outlive the router) and offering messages to `routes` in order, with
// `config`.
std::unique_ptr<Router> NewRouter(tosk::Bus& bus, std::string channel_id, std::vector<Route> routes,
                                  Config config = {});

}  // namespace framework::router
