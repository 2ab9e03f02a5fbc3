// FakeBus: a tosk::Bus for tests, without a broker.
//
// It records every publication (the address or topic with the message as
// given: the source is not filled in) and every subscription, and delivers
// the messages a test injects with Receive to the registered channels through
// a tosk::Fanout (the same fan-out as the MQTT transport's: filters, the
// queue of 100 in arrival order, the channel wait). The fan-out's worker runs
// from construction to destruction, so delivery does not depend on Start.
//
// What a test can set:
//   - the connected flag (SetConnected; Start sets it, Stop clears it);
//   - failures: Subscribe, Unsubscribe and Publish/PublishToTopic
//     return the error set for them (nothing set: they succeed);
//   - ThrowOnPublish: Publish/PublishToTopic throw std::runtime_error with
//     the text set, before recording anything (a bus that breaks its
//     contract, for tests of code that must survive one);
//   - HoldStart: Start waits until its stop token is requested (at most
//     kHoldBound) and fails with tosk::kErrStartCancelled, like a broker that
//     never answers;
//   - HoldSubscribe: Subscribe waits until Stop is called (at most
//     kHoldBound) and fails with "fake bus: stopped";
//   - a responder, called on the publishing thread after each publication is
//     recorded (also one that then fails), outside the bus's lock: it may call
//     Receive, e.g. to answer a request of a tosk::SyncClient;
//   - a call observer, called at the start of each call on the calling thread
//     with "start", "stop", "subscribe <topic>", "unsubscribe <topic>",
//     "register <name>", "unregister <name>" or "publish <topic>";
//   - the value DispatchBusySince returns (nothing set: the fan-out's).
// Publishing does not need Start.
//
// Thread safety: every method may be called from any thread. Every wait is
// bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "testing/wait.h"
#include "tosk/address.h"
#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/fanout.h"
#include "tosk/message.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace tosk {

class FakeBus final : public Bus {
 public:
  // The longest HoldStart and HoldSubscribe wait.
  static constexpr std::chrono::seconds kHoldBound{10};

  struct Publication {
    std::string topic;               // PublishToTopic's topic, or the address's
    std::optional<Address> address;  // set for Publish
    ToskMessage message;             // as given
    // The record handed to Publish/PublishToTopic, to tell whether it was
    // copied before; for comparison only (it may be gone).
    const ToskMessage* given = nullptr;
  };
  using Responder = std::function<void(const Publication&)>;
  using CallObserver = std::function<void(const std::string& call)>;

  explicit FakeBus(std::string default_source = "vardel", FanoutOptions fanout = {});
  ~FakeBus() override;
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  // tosk::Bus.
  Status Start(std::stop_token stop) override;
  void Stop() override;
  bool IsConnected() const override;
  // A blank topic succeeds at once and records nothing.
  Status Subscribe(const std::string& topic) override;
  Status Unsubscribe(const std::string& topic) override;
  void RegisterChannel(const std::string& name, MessageCh ch, FilterFunc filter) override;
  void UnregisterChannel(const std::string& name) override;
  Status Publish(const Address& address, const ToskMessage& message) override;
  Status PublishToTopic(const std::string& topic, const ToskMessage& message) override;
  std::string DefaultSource() const override;
  std::optional<std::chrono::steady_clock::time_point> DispatchBusySince() const override;

  // Settings (see above); an empty optional clears a failure.
  void SetConnected(bool connected);
  void FailSubscribe(std::optional<Error> err);
  void FailUnsubscribe(std::optional<Error> err);
  void FailPublish(std::optional<Error> err);
  void ThrowOnPublish(std::optional<std::string> what);
  void HoldStart(bool hold);
  void HoldSubscribe(bool hold);
  void SetResponder(Responder responder);
  void SetCallObserver(CallObserver observer);
  void SetBusySince(std::optional<std::chrono::steady_clock::time_point> since);

  // Hands `message` received on `topic` (without global prefix) to the
  // registered channels that want it, without waiting (tosk::Fanout::Offer).
  // Error: the topic is no address ("fake bus: <topic>: <parse error>").
  Status Receive(const std::string& topic, const ToskMessage& message);
  // Hands `message` to the registered channels as it is (its topic, address
  // and payload, which may be null for one that did not decode), as Receive
  // does. Error: no address ("fake bus: message without address").
  Status Receive(Message message);

  // What was published so far, in order.
  std::vector<Publication> Publications() const;
  // Waits up to `timeout` until at least `count` publications were made;
  // false when they were not.
  bool WaitForPublications(std::size_t count,
                           std::chrono::milliseconds timeout = kWaitTimeout) const;
  // The topics subscribed now (and not unsubscribed since), in order.
  std::vector<std::string> Subscriptions() const;
  // The channel registered as `name`, or null.
  MessageCh Channel(const std::string& name) const;
  // The registered channel names; how often DispatchBusySince was called.
  std::vector<std::string> Channels() const;
  int BusySinceCalls() const;

 private:
  void Observe(const std::string& call) const VARDEL_EXCLUDES(mu_);
  // Records `p`, then calls the responder; fails with the error set.
  Status Record(Publication p) VARDEL_EXCLUDES(mu_);

  const std::string default_source_;
  Fanout fanout_;

  mutable Mutex mu_;
  mutable CondVar changed_;
  bool connected_ VARDEL_GUARDED_BY(mu_) = false;
  bool stopped_ VARDEL_GUARDED_BY(mu_) = false;  // Stop was called since the last Start
  std::optional<Error> subscribe_error_ VARDEL_GUARDED_BY(mu_);
  std::optional<Error> unsubscribe_error_ VARDEL_GUARDED_BY(mu_);
  std::optional<Error> publish_error_ VARDEL_GUARDED_BY(mu_);
  std::optional<std::string> publish_throw_ VARDEL_GUARDED_BY(mu_);
  bool hold_start_ VARDEL_GUARDED_BY(mu_) = false;
  bool hold_subscribe_ VARDEL_GUARDED_BY(mu_) = false;
  Responder responder_ VARDEL_GUARDED_BY(mu_);
  CallObserver observer_ VARDEL_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> busy_since_ VARDEL_GUARDED_BY(mu_);
  mutable int busy_since_calls_ VARDEL_GUARDED_BY(mu_) = 0;
  std::vector<Publication> publications_ VARDEL_GUARDED_BY(mu_);
  std::vector<std::string> subscriptions_ VARDEL_GUARDED_BY(mu_);
};

}  // namespace tosk
