// SyncClient: request/response over the publish/subscribe bus (tosk::Bus).
//
// SendReqRespTosk publishes a request and waits a bounded time for the
// message that answers it: the first received message whose corid is the
// request's uid (from any subscribed topic), or one on the response topic
// whose type and service are both empty (such a message answers every call
// waiting on that topic).
//
// All calls of a client complete through one correlator: one channel on the
// bus (registered under a new UUID when the first call starts, kept for
// the client's life) whose filter runs on the bus's dispatch and admits
// only the answer of a call still waiting, each call's first match once. The
// callers themselves drain the channel (one of them reads at a time and hands
// every answer to its call), so the client starts no thread, and the
// bus never waits on the channel: when it is full (kAnswerCapacity
// answers nobody has taken yet), further answers are refused and their calls
// time out.
//
// Response topics are subscribed when a call first needs them and stay
// subscribed for the client's life (no subscribe and unsubscribe round trip
// per call); the destructor unsubscribes them while the bus is
// connected. A failed subscription is tried again by the next call that needs
// the topic.
//
// Log lines begin with "<SyncClient> ".
//
// Thread safety: calls may run concurrently from any threads. The client must
// not be destroyed while a call runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace tosk {

// Kinds of the errors of SendReqRespTosk (the texts are the errors' whole
// texts).
inline constexpr ErrorKind kErrSubscriptionFailed{"subscription failed"};
inline constexpr ErrorKind kErrPublishingFailed{"publishing failed"};
inline constexpr ErrorKind kErrRequestTimedOut{"request timed out"};

class SyncClient {
 public:
  // Answers admitted to the correlator's channel and not taken yet.
  static constexpr std::size_t kAnswerCapacity = 32;

  // Keeps a reference to `bus`, which must outlive the client.
  explicit SyncClient(Bus& bus) : bus_(bus) {}
  // Unsubscribes the response topics the client subscribed (when the
  // bus is connected; each bounded by the bus's subscribe bound)
  // and removes its channel.
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Publishes `request` on `request_topic` (PublishToTopic: sent with the
  // bus's default source when it has none; `request` is not changed
  // nor copied) and waits up to `timeout` for
  // the answer, which is returned (shared read-only with the bus's other
  // consumers). When `response_topic` is non-empty and not subscribed by this
  // client yet, it is subscribed first and stays subscribed; `auto_subscribe`
  // only decides what a failed subscription means.
  // Errors: ErrSubscriptionFailed (subscribing failed and autoSubscribe is
  // false), ErrPublishingFailed (the bus refused the request at once,
  // for example when not connected), ErrRequestTimedOut (no answer in time).
  // The causes are logged.
  Result<std::shared_ptr<const ToskMessage>> SendReqRespTosk(const std::string& request_topic,
                                                             const std::string& response_topic,
                                                             const ToskMessage& request,
                                                             std::chrono::milliseconds timeout,
                                                             bool auto_subscribe);

 private:
  // A call waiting for its answer; its fields are guarded by pending_mu_ (which
  // the analysis cannot name from here) while it is in pending_.
  struct Pending {
    std::string uid;
    std::string response_topic;
    bool claimed = false;  // an answer was admitted to the channel for it
    std::shared_ptr<const ToskMessage> answer;
  };

  // Registers the correlator's channel once.
  void EnsureChannel() VARDEL_EXCLUDES(channel_mu_);
  // Subscribes `topic` unless this client did already. False when it failed.
  bool EnsureSubscribed(const std::string& topic) VARDEL_EXCLUDES(subscribe_mu_);
  // The bus's filter: claims `msg` for every waiting call it answers.
  bool Admit(const std::string& topic, const ToskMessage* msg) VARDEL_EXCLUDES(pending_mu_);
  // Waits for `call`'s answer until `deadline`, reading the channel while no
  // other caller does (and letting go of pending_mu_ while it reads).
  void AwaitLocked(Pending& call, std::chrono::steady_clock::time_point deadline)
      VARDEL_REQUIRES(pending_mu_);
  // Hands a message read from the channel to every claimed call it answers.
  void DeliverLocked(const Message& m) VARDEL_REQUIRES(pending_mu_);

  Bus& bus_;

  Mutex channel_mu_;
  std::string channel_name_ VARDEL_GUARDED_BY(channel_mu_);  // empty until registered
  // Set once under channel_mu_ before the channel is registered and only
  // read after that (by admit and the callers, without the lock): a
  // hand-over the analysis cannot follow, so it is not annotated.
  MessageCh answers_;
  // Held across (un)subscribing; the destructor takes it before channel_mu_.
  Mutex subscribe_mu_ VARDEL_ACQUIRED_BEFORE(channel_mu_);
  std::set<std::string> subscribed_ VARDEL_GUARDED_BY(subscribe_mu_);

  Mutex pending_mu_;  // taken by admit on the bus's dispatch
  CondVar changed_;
  std::list<Pending*> pending_ VARDEL_GUARDED_BY(pending_mu_);
  std::atomic<std::size_t> waiting_{0};                  // pending_.size(), read without the lock
  bool reading_ VARDEL_GUARDED_BY(pending_mu_) = false;  // a caller is reading answers_
};

inline std::unique_ptr<SyncClient> NewSyncClient(Bus& bus) {
  return std::make_unique<SyncClient>(bus);
}

}  // namespace tosk
