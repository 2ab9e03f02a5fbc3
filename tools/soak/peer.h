// Peer: the soak suite's client on the bus, a TOSK transport of the project's
// own messaging library that plays the service's peers (a dashboard that asks
// for statuses and changes settings, the adapters' reports).
//
// Ask publishes a request with "resp_to" set to the peer's reply topic and
// waits a bounded time for the message whose "corid" is the request's uid.
// Messages on watched topics that answer no pending request are kept in a
// bounded queue (the oldest dropped when it is full) for Next.
//
// The transport reconnects by itself (1 s, then at most 2 s apart) and
// subscribes its topics again, so a peer outlives broker restarts.
//
// It publishes and subscribes with QoS 0: with QoS 1 the broker's
// acknowledgement of a request is a small unacknowledged segment on the
// peer's socket, and the broker (no TCP_NODELAY) then holds the answer back
// until the peer's delayed TCP acknowledgement, some 40 ms, which would be
// measured as the service's latency.
//
// Thread safety: every method may be called from any thread; several Ask
// calls may wait at once. One reader thread sorts the received messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace soak {

// The service's own command topic.
inline constexpr const char* kServiceTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";

// A received message kept for Next.
struct Received {
  std::string topic;
  std::shared_ptr<const tosk::ToskMessage> message;
};

class Peer {
 public:
  // Connects to `uri` (a few attempts within about 10 s) and subscribes to
  // the reply topic "pt:j1/mt:rsp/rt:app/rn:<name>/ad:1".
  static tosk::Result<std::unique_ptr<Peer>> Connect(const std::string& uri,
                                                     const std::string& name);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Stops the reader and the transport.
  ~Peer();

  const std::string& ReplyTopic() const { return reply_topic_; }
  tosk::Bus& Transport() { return *transport_; }

  // Subscribes to `topic` and keeps what arrives on it for Next.
  tosk::Status Watch(const std::string& topic);
  // Publishes `message` on `topic` without waiting.
  tosk::Status Publish(const std::string& topic, tosk::ToskMessage message);

  // Publishes `request` on `topic` (resp_to set to the reply topic unless
  // already set) and waits up to `timeout` for its answer. Errors: the
  // publish was refused, or no answer in time ("no answer").
  tosk::Result<std::shared_ptr<const tosk::ToskMessage>> Ask(const std::string& topic,
                                                             tosk::ToskMessage request,
                                                             std::chrono::milliseconds timeout);

  // The next kept message that `accept` takes, waiting up to `timeout`;
  // messages it declines are dropped.
  template <typename Pred>
  std::optional<Received> Next(std::chrono::milliseconds timeout, Pred accept) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    for (;;) {
      while (!kept_.empty()) {
        Received r = std::move(kept_.front());
        kept_.pop_front();
        if (accept(r)) return r;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && kept_.empty()) {
        return std::nullopt;
      }
    }
  }
  // Drops every kept message.
  void Drain();

 private:
  struct Pending {
    std::shared_ptr<const tosk::ToskMessage> answer;
  };
  Peer() = default;
  void ReadLoop(std::stop_token st);

  static constexpr std::size_t kKeptCapacity = 2000;

  std::string reply_topic_;
  std::unique_ptr<tosk::Bus> transport_;
  tosk::MessageCh ch_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> watched_;
  std::map<std::string, Pending> pending_;  // by request uid
  std::deque<Received> kept_;
  std::jthread reader_;
};

}  // namespace soak
