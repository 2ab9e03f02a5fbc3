// TestBroker: a real mosquitto broker for integration tests.
//
// Start() runs /usr/sbin/mosquitto on 127.0.0.1 on a free port with a
// generated configuration (anonymous access, no persistence) in a private
// temporary directory, and returns once the broker accepts TCP connections.
// Every wait is bounded: start-up (a few seconds, with a new port if the
// chosen one was taken meanwhile) and stop (SIGTERM, then SIGKILL).
//
// The broker process is bound to the thread that started it (it is killed if
// that thread ends, so a crashed test run leaves no broker behind): start,
// restart and stop it from the test's main thread.
//
// Thread safety: none; one test thread drives a TestBroker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "tosk/error.h"

namespace tosk {

struct TestBrokerOptions {
  // Lines added to the generated configuration, each ending in a newline
  // (for example "set_tcp_nodelay true\n").
  std::string extra_config;
  // mosquitto's own queue limits, as on a hub, instead of the tests' large
  // queue of 100,000 messages a client.
  bool default_queue_limits = false;
};

class TestBroker {
 public:
  // Starts a broker and waits until it accepts connections. Errors: the
  // temporary directory or configuration could not be written, the process
  // could not be started, or it did not accept connections in time.
  static Result<std::unique_ptr<TestBroker>> Start(TestBrokerOptions options = {});

  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;
  // Stops the broker (if running) and removes its directory.
  ~TestBroker();

  int Port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string Uri() const;
  bool Running() const { return pid_ > 0; }

  // Stops the broker: SIGTERM, wait up to 3 s, then SIGKILL and reap.
  // Connected clients see their connection closed at once. Idempotent.
  void Stop();

  // Stops the broker if it runs and starts it again on the same port (for
  // reconnection tests). Error: the port could not be bound again or the
  // broker did not accept connections in time.
  Status Restart();

  // What the broker has written to its standard output and error so far.
  std::string LogText() const;

 private:
  TestBroker() = default;
  Status Launch();
  Status WaitAccepting(std::chrono::milliseconds bound);

  std::string dir_;
  std::string conf_path_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tosk
