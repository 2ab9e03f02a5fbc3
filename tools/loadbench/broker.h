// Broker: the benchmark's private mosquitto on 127.0.0.1.
//
// Start writes a configuration into a fresh temporary directory - a listener
// on a free port of 127.0.0.1, anonymous access, no persistence, mosquitto's
// default queue and in-flight limits (as on a hub), Nagle's algorithm off on
// its client sockets (as the hub's other services have it: otherwise the
// broker's own small writes wait for its clients' delayed acknowledgements
// and every round trip, the bare client's too, takes some 40 ms), and broker
// statistics ($SYS) published every second, which the benchmark reads for
// messages the broker dropped - starts /usr/sbin/mosquitto with it and returns once the
// port accepts connections (bounded; a new port if the first was taken).
// The broker is stopped by its process id: SIGTERM, then SIGKILL, each wait
// bounded. It gets the parent-death signal (through setpriv when present),
// so a benchmark that dies leaves no broker behind.
//
// Thread safety: none; the thread that started it stops it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tosk/error.h"

namespace loadbench {

class Broker {
 public:
  static tosk::Result<std::unique_ptr<Broker>> Start();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Uri() const;
  void Stop();

 private:
  Broker() = default;
  tosk::Status Launch();
  bool WaitAccepting();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace loadbench
