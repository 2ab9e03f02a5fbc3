// FakeMqttBroker: a scripted MQTT 3.1.1 server for tests that need what a real
// broker never does: withhold subscribe or unsubscribe acknowledgements,
// refuse single subscriptions, or drop every connection on demand.
//
// It accepts every CONNECT, answers pings, acknowledges QoS 1 publications and
// records every SUBSCRIBE (one entry per request, with its topics and QoS),
// UNSUBSCRIBE and PUBLISH. It routes nothing between clients; SendPublish
// pushes a QoS 0 message to every connected client.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/mqtt_probe.h"
#include "tosk/error.h"

namespace tosk {

class FakeMqttBroker {
 public:
  using TopicQos = std::pair<std::string, int>;

  // Listens on 127.0.0.1 on a free port.
  static Result<std::unique_ptr<FakeMqttBroker>> Start();
  FakeMqttBroker(const FakeMqttBroker&) = delete;
  FakeMqttBroker& operator=(const FakeMqttBroker&) = delete;
  // Closes every connection and ends its threads.
  ~FakeMqttBroker();

  int Port() const { return port_; }
  std::string Uri() const;

  // Whether SUBSCRIBE / UNSUBSCRIBE requests are acknowledged (default yes).
  void SetAckSubscribe(bool on);
  void SetAckUnsubscribe(bool on);
  // While silent the broker reads everything and answers nothing, not even
  // pings (a hung broker: clients notice only through their keep-alive).
  void SetSilent(bool on);
  // Subscriptions to this exact topic are refused (granted code 0x80).
  void RefuseTopic(std::string topic);
  // While on, a CONNECT asking for MQTT 3.1.1 is refused with return code 1
  // (unacceptable protocol version): a broker that speaks only MQTT 3.1.
  void SetOnlyMqtt31(bool on);

  // Recorded requests, in arrival order.
  std::vector<std::vector<TopicQos>> Subscribes() const;
  std::vector<std::vector<std::string>> Unsubscribes() const;
  std::vector<RawMqttMessage> Publishes() const;
  int Connects() const;
  // The protocol level of every CONNECT (3 for MQTT 3.1, 4 for 3.1.1).
  std::vector<int> ProtocolLevels() const;

  // Waits up to `bound` until `pred()` holds; `pred` runs under the broker's
  // lock after each recorded event, so it may call none of the methods above.
  // Use the *Locked views passed to it instead.
  struct View {
    const std::vector<std::vector<TopicQos>>& subscribes;
    const std::vector<std::vector<std::string>>& unsubscribes;
    const std::vector<RawMqttMessage>& publishes;
    int connects;
  };
  bool WaitUntil(const std::function<bool(const View&)>& pred, std::chrono::milliseconds bound);

  // Closes every client connection (the clients see a lost connection).
  void DropConnections();
  // Sends a QoS 0 PUBLISH to every connected client.
  void SendPublish(const std::string& topic, std::string_view payload);

 private:
  FakeMqttBroker() = default;
  void AcceptLoop();
  void Serve(int fd);
  void Write(int fd, const std::string& bytes);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  mutable std::mutex state_mu_;
  std::condition_variable cv_;
  bool ack_sub_ = true;
  bool ack_unsub_ = true;
  bool silent_ = false;
  bool only_mqtt31_ = false;
  std::vector<int> protocol_levels_;
  std::set<std::string> refused_;
  std::vector<std::vector<TopicQos>> subscribes_;
  std::vector<std::vector<std::string>> unsubscribes_;
  std::vector<RawMqttMessage> publishes_;
  int connects_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
  std::mutex write_mu_;
};

}  // namespace tosk
