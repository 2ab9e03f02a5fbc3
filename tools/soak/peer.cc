/*
 * Connects a transport with short timeouts and retries, lets through only the peer's reply topic
 * and watched topics, and starts one reader thread that sorts each received message. An answer
 * whose correlation id matches an entry in pending_ fills that entry and wakes Ask; other messages
 * on watched topics go to the bounded kept_ queue for Next; the rest are dropped. mu_ guards
 * watched_, pending_ and kept_, and the reader notifies cv_ after each message so that every
 * waiter checks its condition again.
 */
#include "tools/soak/peer.h"

#include <utility>

#include "tosk/mqtt_transport.h"

namespace soak {

using namespace std::chrono_literals;

tosk::Result<std::unique_ptr<Peer>> Peer::Connect(const std::string& uri, const std::string& name) {
  std::unique_ptr<Peer> p(new Peer());
  p->reply_topic_ = "pt:j1/mt:rsp/rt:app/rn:" + name + "/ad:1";
  tosk::MqttTransportOptions opts;
  opts.start_fail_retry_count = 4;
  opts.connect_timeout = 3s;
  // The requested back-off is ignored: start retries are always 200 ms apart.
  opts.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(200ms); };
  opts.receive_ch_timeout = 200ms;
  opts.subscribe_timeout = 5s;
  opts.min_reconnect_interval = 1s;
  opts.max_reconnect_interval = 2s;
  opts.main_queue_capacity = 10000;
  opts.default_source = "soak";
  opts.sub_qos = 0;
  opts.pub_qos = 0;
  auto t = tosk::NewMqttTransport(uri, "soak-" + name, "", "", opts);
  if (!t) return tosk::Fail(t.error());
  p->transport_ = std::move(*t);
  if (auto s = p->transport_->Start({}); !s) return tosk::Fail(s.error());
  p->ch_ = tosk::NewMessageCh(10000);
  // A raw pointer is enough because the Peer owns both the filter's transport and the reader, and
  // its destructor stops the reader before the transport.
  Peer* self = p.get();
  p->transport_->RegisterChannel(
      "soak-peer", p->ch_,
      [self](const std::string& topic, const tosk::Address&, const tosk::ToskMessage*) {
        // The lock is needed because Watch may add topics while the transport calls this filter
        // from its own thread.
        std::lock_guard lk(self->mu_);
        return topic == self->reply_topic_ || self->watched_.contains(topic);
      });
  p->reader_ = std::jthread([self](std::stop_token st) { self->ReadLoop(st); });
  if (auto s = p->transport_->Subscribe(p->reply_topic_); !s) return tosk::Fail(s.error());
  return p;
}

// The reader stops first, so it no longer touches ch_ or the maps. transport_ is null when Connect
// failed before creating it.
Peer::~Peer() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  if (transport_) {
    transport_->UnregisterChannel("soak-peer");
    transport_->Stop();
  }
}

tosk::Status Peer::Watch(const std::string& topic) {
  {
    std::lock_guard lk(mu_);
    // The topic is recorded before subscribing, so the first messages that arrive on it already
    // pass the filter and are kept.
    watched_.insert(topic);
  }
  return transport_->Subscribe(topic);
}

tosk::Status Peer::Publish(const std::string& topic, tosk::ToskMessage message) {
  return transport_->PublishToTopic(topic, message);
}

tosk::Result<std::shared_ptr<const tosk::ToskMessage>> Peer::Ask(
    const std::string& topic, tosk::ToskMessage request, std::chrono::milliseconds timeout) {
  if (request.response_to_topic.empty()) request.response_to_topic = reply_topic_;
  const std::string uid = request.uid;
  {
    std::lock_guard lk(mu_);
    // The entry is made before publishing because the reader only fills entries that already
    // exist; a quick answer would otherwise be dropped.
    pending_[uid] = Pending{};
  }
  if (auto s = transport_->PublishToTopic(topic, request); !s) {
    std::lock_guard lk(mu_);
    pending_.erase(uid);
    return tosk::Fail(s.error());
  }
  std::unique_lock lk(mu_);
  // Returns false only if the timeout ends with the entry's answer still null.
  const bool got = cv_.wait_for(lk, timeout, [&] { return pending_[uid].answer != nullptr; });
  auto answer = pending_[uid].answer;
  // The entry is removed on both success and timeout, so a late answer finds no entry and is
  // dropped.
  pending_.erase(uid);
  if (!got) return tosk::Fail("no answer");
  return answer;
}

void Peer::Drain() {
  std::lock_guard lk(mu_);
  kept_.clear();
}

void Peer::ReadLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    // The 100 ms bound lets the loop notice a stop request; empty receives and messages without a
    // payload are skipped.
    auto m = ch_->RecvFor(100ms, st);
    if (!m || !m->payload) continue;
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(m->payload->correlation_id);
        !m->payload->correlation_id.empty() && it != pending_.end()) {
      it->second.answer = m->payload;
    } else if (watched_.contains(m->topic)) {
      // When the queue holds 2000 messages, the oldest is dropped to make room.
      if (kept_.size() >= kKeptCapacity) kept_.pop_front();
      kept_.push_back(Received{m->topic, m->payload});
    }
    cv_.notify_all();
  }
}

}  // namespace soak
