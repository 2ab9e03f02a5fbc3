// The application root: one application made of an MQTT transport, a
// router, periodic tasks, services and resetters, with a fixed start order
// (transport, services, router, subscriptions, tasks), the reverse-ish stop
// order (tasks, subscriptions, router, services, transport), a factory reset
// and Run, which serves until SIGINT or SIGTERM.
//
// Thread safety: Start, Stop and Reset are serialised by one lock; Wait may
// be called from any thread. A route must never wait, on a router worker,
// for the application to stop (stopping the router waits for its workers).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tosk/error.h"

namespace framework::root {

// The kind of the result of Start(stop) when the stop was requested before
// the start completed (the kind's text is the error's whole text).
inline constexpr tosk::ErrorKind kErrStartCancelled{"application: the start was cancelled"};

class App {
 public:
  virtual ~App() = default;
  // Stops the application (a failed stop is logged and the reset goes on),
  // then resets every resetter in order. The first failing resetter ends the
  // reset: "application: failed to factory reset application data: %w".
  // The result wakes a waiting Wait.
  virtual tosk::Status Reset() = 0;
  // Run(stop) with a stop requested by SIGINT or SIGTERM (StopSignals of
  // bootstrap, made on the calling thread, which must not have started other
  // threads yet; the signals stay blocked in it afterwards).
  virtual tosk::Status Run() = 0;
  // Start(stop), then wait for the stop request (which calls Stop, on the
  // requesting thread) or for a Stop or Reset from elsewhere. Returns the
  // start error or the stop/reset result; a start cancelled by the request
  // gives no error, as a normal stop does.
  virtual tosk::Status Run(std::stop_token stop) = 0;
  // Starts everything in order; does nothing when running. On failure the
  // steps already done are not undone. Errors: "application: failed to start
  // the MQTT broker: %w", "... a service: %w", "... the message router: %w",
  // "application: failed to subscribe to a topic %s: %w",
  // "application: failed to start the task manager: %w".
  virtual tosk::Status Start() = 0;
  // Start, abandoned when `stop` is requested before it completes: the
  // transport's connection attempts and retry sleeps end at once, a
  // subscription being awaited ends by the transport being disconnected (the
  // transport's Stop, on the requesting thread), and no later step begins.
  // What was started is then stopped in the order of Stop: subscriptions
  // (none once the transport is disconnected), router, services, transport
  // (unless disconnected already). Every step is attempted; the result is
  // ErrStartCancelled, or the first failure of that stop wrapped as Stop
  // wraps it. A failure not caused by the request is returned as by Start,
  // without undoing anything.
  virtual tosk::Status Start(std::stop_token stop) = 0;
  // Stops everything in order; does nothing when not running. Errors:
  // "application: failed to stop the task manager: %w",
  // "application: failed to unsubscribe to a topic %s: %w" (not for a
  // transport that is not connected: then the failure is logged and the stop
  // goes on), "... the message router: %w", "... a service: %w".
  virtual tosk::Status Stop() = 0;
  // Returns at once when not running; otherwise blocks until a Stop or Reset
  // ends the run and returns its result.
  virtual tosk::Status Wait() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual tosk::Status Start() = 0;
  virtual tosk::Status Stop() = 0;
};

class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual tosk::Status Reset() = 0;
};

}  // namespace framework::root
