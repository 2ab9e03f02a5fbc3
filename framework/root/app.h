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

#include <memory>
#include <string>

#include "tosk/error.h"

namespace framework::root {

class App {
 public:
  virtual ~App() = default;
  // Stops the application (a failed stop is logged and the reset goes on),
  // then resets every resetter in order. The first failing resetter ends the
  // reset: "application: failed to factory reset application data: %w".
  // The result wakes a waiting Wait.
  virtual tosk::Status Reset() = 0;
  // Start, then wait for SIGINT/SIGTERM (which calls Stop) or for a Stop or
  // Reset from elsewhere; returns the start error or the stop/reset result.
  virtual tosk::Status Run() = 0;
  // Starts everything in order; does nothing when running. On failure the
  // steps already done are not undone. Errors: "application: failed to start
  // the MQTT broker: %w", "... a service: %w", "... the message router: %w",
  // "application: failed to subscribe to a topic %s: %w",
  // "application: failed to start the task manager: %w".
  virtual tosk::Status Start() = 0;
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

// What the application needs of its MQTT transport. NewMqttBroker adapts
// tosk::MqttTransport; tests give a fake.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual tosk::Status Start() = 0;
  virtual void Stop() = 0;
  virtual tosk::Status Subscribe(const std::string& topic) = 0;
  virtual tosk::Status Unsubscribe(const std::string& topic) = 0;
  virtual bool IsConnected() const = 0;
};

}  // namespace framework::root
