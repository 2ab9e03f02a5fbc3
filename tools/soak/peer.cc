#include "tools/soak/peer.h"

#include <utility>

namespace soak {

using namespace std::chrono_literals;

tosk::Result<std::unique_ptr<Peer>> Peer::Connect(const std::string& uri, const std::string& name) {
  std::unique_ptr<Peer> p(new Peer());
  p->replyTopic_ = "pt:j1/mt:rsp/rt:app/rn:" + name + "/ad:1";
  tosk::MqttTransportOptions opts;
  opts.startFailRetryCount = 4;
  opts.connectTimeout = 3s;
  opts.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(200ms); };
  opts.receiveChTimeout = 200ms;
  opts.subscribeTimeout = 5s;
  opts.minReconnectInterval = 1s;
  opts.maxReconnectInterval = 2s;
  opts.mainQueueCapacity = 10000;
  auto t = tosk::NewMqttTransport(uri, "soak-" + name, "", "", true, 0, 0, opts);
  if (!t) return tosk::Fail(t.error());
  p->transport_ = std::move(*t);
  p->transport_->SetDefaultSource("soak");
  if (auto s = p->transport_->Start(); !s) return tosk::Fail(s.error());
  p->ch_ = tosk::NewMessageCh(10000);
  Peer* self = p.get();
  p->transport_->RegisterChannelWithFilterFunc(
      "soak-peer", p->ch_,
      [self](const std::string& topic, const tosk::Address&, const tosk::ToskMessage*) {
        std::lock_guard lk(self->mu_);
        return topic == self->replyTopic_ || self->watched_.contains(topic);
      });
  p->reader_ = std::jthread([self](std::stop_token st) { self->ReadLoop(st); });
  if (auto s = p->transport_->Subscribe(p->replyTopic_); !s) return tosk::Fail(s.error());
  return p;
}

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
    watched_.insert(topic);
  }
  return transport_->Subscribe(topic);
}

tosk::Status Peer::Publish(const std::string& topic, tosk::ToskMessage message) {
  return transport_->PublishToTopic(topic, message);
}

tosk::Result<std::shared_ptr<const tosk::ToskMessage>> Peer::Ask(
    const std::string& topic, tosk::ToskMessage request, std::chrono::milliseconds timeout) {
  if (request.ResponseToTopic.empty()) request.ResponseToTopic = replyTopic_;
  const std::string uid = request.UID;
  {
    std::lock_guard lk(mu_);
    pending_[uid] = Pending{};
  }
  if (auto s = transport_->PublishToTopic(topic, request); !s) {
    std::lock_guard lk(mu_);
    pending_.erase(uid);
    return tosk::Fail(s.error());
  }
  std::unique_lock lk(mu_);
  const bool got = cv_.wait_for(lk, timeout, [&] { return pending_[uid].answer != nullptr; });
  auto answer = pending_[uid].answer;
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
    auto m = ch_->RecvFor(100ms, st);
    if (!m || !m->Payload) continue;
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(m->Payload->CorrelationID);
        !m->Payload->CorrelationID.empty() && it != pending_.end()) {
      it->second.answer = m->Payload;
    } else if (watched_.contains(m->Topic)) {
      if (kept_.size() >= kKeptCapacity) kept_.pop_front();
      kept_.push_back(Received{m->Topic, m->Payload});
    }
    cv_.notify_all();
  }
}

}  // namespace soak
