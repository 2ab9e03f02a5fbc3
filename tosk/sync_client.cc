#include "tosk/sync_client.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "tosk/log.h"
#include "tosk/utils/uuid.h"

namespace tosk {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait honoured; longer time-outs are shortened to it so that the
// deadline stays representable.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 10);

// Seconds as the log lines print them: 10 for ten seconds, 0.05 for 50 ms.
std::string WaitSeconds(std::chrono::milliseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// Whether the record `rec`, received on `topic`, answers the request `uid`
// whose answer is expected on `response_topic`. The expected type and service
// of an answer are both empty.
bool Answers(const std::string& topic, const ToskMessage& rec, const std::string& uid,
             const std::string& response_topic) {
  const std::string expected_type;
  const std::string expected_service;
  bool by_type =
      rec.type == expected_type && rec.service == expected_service && topic == response_topic;
  // An empty uid answers nothing: every event without corid would match it.
  bool by_corid = !uid.empty() && rec.correlation_id == uid;
  return by_type || by_corid;
}

}  // namespace

SyncClient::~SyncClient() {
  MutexLock subscribing(subscribe_mu_);
  if (bus_.IsConnected()) {
    for (const std::string& topic : subscribed_) {
      if (auto st = bus_.Unsubscribe(topic); !st) {
        log::Error("<SyncClient> error unsubscribing from topic:" + st.error().What(),
                   {log::F("topic", topic), log::Err(st.error())});
      }
    }
  }
  MutexLock channel(channel_mu_);
  if (!channel_name_.empty()) bus_.UnregisterChannel(channel_name_);
}

void SyncClient::EnsureChannel() {
  MutexLock channel(channel_mu_);
  if (!channel_name_.empty()) return;
  answers_ = NewMessageCh(kAnswerCapacity);
  channel_name_ = NewUUID();
  bus_.RegisterChannel(channel_name_, answers_,
                       [this](const std::string& topic, const Address&, const ToskMessage* msg) {
                         return Admit(topic, msg);
                       });
  log::Debug("<SyncClient> Msg listener is started");
}

bool SyncClient::EnsureSubscribed(const std::string& topic) {
  MutexLock subscribing(subscribe_mu_);
  if (subscribed_.contains(topic)) return true;
  if (auto st = bus_.Subscribe(topic); !st) {
    log::Error("<SyncClient> error subscribing to topic:" + st.error().What(),
               {log::F("topic", topic), log::Err(st.error())});
    return false;
  }
  subscribed_.insert(topic);
  return true;
}

bool SyncClient::Admit(const std::string& topic, const ToskMessage* msg) {
  // A message without a record answers nothing; nor does any while no call
  // waits (the common case: no lock taken per received message then).
  if (msg == nullptr || waiting_.load() == 0) return false;
  MutexLock lock(pending_mu_);
  std::vector<Pending*> answered;
  for (Pending* call : pending_) {
    if (!call->claimed && Answers(topic, *msg, call->uid, call->response_topic)) {
      answered.push_back(call);
    }
  }
  if (answered.empty()) return false;
  // The dispatch must never wait on this channel.
  if (answers_->Size() >= answers_->Capacity()) {
    log::Warn("<SyncClient> answers not taken in time, an answer is dropped",
              {log::F("topic", topic), log::F("corid", msg->correlation_id)});
    return false;
  }
  for (Pending* call : answered) call->claimed = true;
  return true;
}

void SyncClient::DeliverLocked(const Message& m) {
  if (m.payload == nullptr) return;
  for (Pending* call : pending_) {
    if (call->claimed && call->answer == nullptr &&
        Answers(m.topic, *m.payload, call->uid, call->response_topic)) {
      call->answer = m.payload;
    }
  }
  // An answer whose call has given up meanwhile is dropped here.
}

void SyncClient::AwaitLocked(Pending& call, Clock::time_point deadline) {
  while (call.answer == nullptr) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    if (reading_) {
      changed_.WaitUntil(
          pending_mu_, std::stop_token(), deadline,
          [&]() VARDEL_REQUIRES(pending_mu_) { return !reading_ || call.answer != nullptr; });
      continue;
    }
    reading_ = true;
    pending_mu_.Unlock();
    std::optional<Message> m = answers_->RecvFor(deadline - now);
    pending_mu_.Lock();
    reading_ = false;
    if (m) DeliverLocked(*m);
    // Answers were handed out, or the reading is free for another caller.
    changed_.SignalAll();
  }
}

Result<std::shared_ptr<const ToskMessage>> SyncClient::SendReqRespTosk(
    const std::string& request_topic, const std::string& response_topic, const ToskMessage& request,
    std::chrono::milliseconds timeout, bool auto_subscribe) {
  EnsureChannel();
  if (!response_topic.empty() && !EnsureSubscribed(response_topic) && !auto_subscribe) {
    return Fail(kErrSubscriptionFailed);
  }

  Pending call{request.uid, response_topic};
  const Clock::time_point deadline =
      Clock::now() + std::clamp(timeout, std::chrono::milliseconds::zero(), kLongestWait);
  MutexLock lock(pending_mu_);
  // Waiting before the request goes out, so that no answer can come too early.
  const auto self = pending_.insert(pending_.end(), &call);
  waiting_.store(pending_.size());
  lock.Unlock();

  if (auto st = bus_.PublishToTopic(request_topic, request); !st) {
    log::Error("<SyncClient> error publishing to topic:" + st.error().What(),
               {log::F("topic", request_topic), log::Err(st.error())});
    lock.Lock();
    pending_.erase(self);
    waiting_.store(pending_.size());
    return Fail(kErrPublishingFailed);
  }

  lock.Lock();
  AwaitLocked(call, deadline);
  pending_.erase(self);
  waiting_.store(pending_.size());
  if (call.answer == nullptr) {
    lock.Unlock();
    log::Info("<SyncClient> No response from queue for " + WaitSeconds(timeout),
              {log::F("topic", request_topic)});
    return Fail(kErrRequestTimedOut);
  }
  return call.answer;
}

}  // namespace tosk
