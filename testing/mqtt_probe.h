// MqttProbe: a plain MQTT 3.1.1 client for integration tests, to see and make
// the exact bytes on the wire. It subscribes and collects every received
// (topic, payload) pair, and publishes raw payloads.
//
// It speaks the protocol itself over a TCP socket (clean session, no
// keep-alive), independently of the MQTT client library under test: a
// second client of that library in the same process connects only after a
// delay of seconds, and an independent codec makes a better witness.
//
// Every call is bounded (unless given, by kWaitTimeout of testing/wait.h: 5 s
// natively). The probe does not reconnect: after a broker restart, connect a
// new probe.
//
// Thread safety: all methods may be called from any thread; received messages
// are collected by the probe's reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/wait.h"
#include "tosk/error.h"

namespace tosk {

struct RawMqttMessage {
  std::string topic;
  std::string payload;  // bytes as received
};

class MqttProbe {
 public:
  static constexpr std::chrono::milliseconds kBound = kWaitTimeout;

  // Connects to `uri` ("tcp://host:port", host an IPv4 address); an empty
  // client id lets the broker choose one. Errors: the
  // connection was refused, or not accepted within the bound.
  static Result<std::unique_ptr<MqttProbe>> Connect(const std::string& uri,
                                                    const std::string& client_id = "");

  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;
  // Disconnects and ends the reader thread.
  ~MqttProbe();

  // Subscribes with QoS 1 and waits for the broker's acknowledgement. Error:
  // no acknowledgement in time, or the broker refused the subscription.
  Status Subscribe(const std::string& topic);
  // Publishes `payload` with QoS 1 (not retained) and waits until the broker
  // acknowledged it.
  Status Publish(const std::string& topic, std::string_view payload);

  // The next received message, waiting up to `timeout`.
  std::optional<RawMqttMessage> Next(std::chrono::milliseconds timeout = kBound);
  // Waits up to `timeout` until `n` messages arrived and returns them all.
  std::vector<RawMqttMessage> Collect(std::size_t n, std::chrono::milliseconds timeout = kBound);
  // Number of messages received and not yet taken.
  std::size_t Pending() const;

 private:
  MqttProbe() = default;
  Status Send(const std::string& bytes);
  // Waits for the acknowledgement (packet type) of packet `id`; its codes.
  Result<std::string> WaitAck(unsigned char type, unsigned id);
  void ReadLoop();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex write_mu_;

  mutable std::mutex state_mu_;
  std::condition_variable cv_;
  bool connacked_ = false;
  bool closed_ = false;
  unsigned next_id_ = 1;
  std::map<std::pair<unsigned char, unsigned>, std::string> acks_;  // (type, id) -> body rest
  std::deque<RawMqttMessage> received_;
};

}  // namespace tosk
