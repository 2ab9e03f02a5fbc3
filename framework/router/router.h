// The message router: the one path by which received TOSK messages reach the
// service's routes.
//
// Start registers a message channel with the transport under the router's
// channel identifier and starts the workers: up to the concurrency (5 by
// default) handle messages at once. While the channel is quiet only one
// worker thread ("router") waits; one more is started whenever a message is
// taken while no other worker waits, and workers beyond the one waiting end
// 10 s after their last message (see task/workers.h). Each worker takes
// the next message from the channel and offers it to every route in list
// order, one route after the other on that worker: a route whose voters all
// accept the message runs its handler, and the router publishes the
// handler's record (reply, success report or error report, see handler.h).
// Several routes may handle the same message; each publishes its own result.
// A message without a decoded payload is offered to no route.
//
// Where a result goes: to the request's "resp_to" topic when it has one,
// else to the address of the handler's record. A "resp_to" that does not
// parse is logged at error level as
//   "failed to parse respond to topic address"  (fields error, topic, message)
// and nothing is published. A payload with an empty corid gets the request's
// uid. With preserve_global_prefix the address takes the request address's
// global prefix. A failed publication is logged at error level as
//   "failed to publish response"                (fields error, topic, message)
// and the result is dropped.
//
// An exception escaping a voter, a handler, a publication or a callback is a
// panic: it is caught, logged at error level as
//   "message router: panic occurred while processing message: <what>"
// with the fields topic, service, type and stack (the worker's stack trace),
// then the panic callback (if set) is called; the worker goes on with the
// next route and the next message.
//
// Thread safety: every method may be called from any thread except a worker
// of the same router (Stop waits for the workers; called from one, it fails).
// Routes, handlers, voters, processors and the callbacks are called from
// several workers at once and must be safe for that. Results of different
// messages may be published in another order than their requests arrived.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/router/routing.h"
#include "framework/router/transport.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/mqtt_transport.h"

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
inline constexpr std::string_view kRespToParseFailedLog =
    "failed to parse respond to topic address";

inline constexpr int kDefaultBuffer = 10;
inline constexpr int kDefaultConcurrency = 5;

// What one route did with one message; given to the stats callback after the
// result was published, for every message that passed the route's voters.
struct Stats {
  tosk::Message input_message;                     // the received message
  std::optional<tosk::Message> output_message;     // the handler's record, or none
  std::chrono::nanoseconds processing_duration{};  // time spent in the handler
};

using StatsCallback = std::function<void(const Stats& stats)>;
// Called after a panic was logged, with the message and the panic's
// description (the text of the log line after its prefix).
using PanicCallback = std::function<void(const tosk::Message& message, const std::string& panic)>;

struct Config {
  int buffer = kDefaultBuffer;            // capacity of the message channel (0: rendezvous)
  int concurrency = kDefaultConcurrency;  // number of workers
  bool preserve_global_prefix = false;    // results go out with the request's global prefix
  PanicCallback panic_callback;           // called after a panic was logged
  StatsCallback stats_callback;           // called after each handled message
};

// Changes a Config. buffer and concurrency take effect at the next Start,
// the other fields at once.
using Option = std::function<void(Config&)>;

// Sets the channel capacity to `n` when n >= 0 (0: a rendezvous channel, a
// message is handed over only to a waiting worker); a negative n leaves it
// unchanged.
Option WithMessageBuffer(int n);
// Sets the number of workers to `n` when n >= 1; otherwise leaves it
// unchanged.
Option WithConcurrency(int n);
Option WithPreserveGlobalPrefix(bool preserve = true);
Option WithPanicCallback(PanicCallback callback);
Option WithStatsCallback(StatsCallback callback);

class Router {
 public:
  // A running router is stopped when destroyed.
  virtual ~Router() = default;

  // Registers a new channel of `buffer` capacity with the transport and starts
  // `concurrency` workers. Error: kErrAlreadyRunning (nothing changes).
  virtual tosk::Status Start() = 0;

  // Unregisters the channel, then waits until every worker has finished the
  // message it is processing; messages still queued are discarded. A stopped
  // router can be started again. Errors: kErrNotRunning; kErrStopFromWorker
  // when called from a route of this router (it keeps running).
  virtual tosk::Status Stop() = 0;

  // Applies `options` in order (null ones are skipped); returns this router.
  virtual Router& WithOptions(std::vector<Option> options) = 0;

  // Since when the longest-busy worker has been handling the message it is
  // on (its routes and their publications); nothing while every worker waits
  // for a message, and before the first Start. For a liveness check: never
  // blocks, not even while Stop waits for the workers.
  virtual std::optional<std::chrono::steady_clock::time_point> BusySince() const {
    return std::nullopt;
  }
};

// A stopped router reading channel `channelID` of `transport` (not null) and
// offering messages to `routes` in order, with the default Config.
std::unique_ptr<Router> NewRouter(std::shared_ptr<Transport> transport, std::string channelID,
                                  std::vector<Routing> routes);

// The same over the MQTT transport, which must outlive the router.
std::unique_ptr<Router> NewRouter(tosk::MqttTransport& transport, std::string channelID,
                                  std::vector<Routing> routes);

}  // namespace framework::router
