/*
 * Provides a fake message bus for tests: it records what callers do and lets the test inject
 * failures, holds and incoming messages. State and recorded data are read and written under mu_.
 * Observe, the responder and the fanout_ calls run outside mu_, so callbacks may call back into
 * the bus. Each publication is appended and signalled on changed_, which WaitForPublications and a
 * held Subscribe wait on; Stop also signals it. Incoming messages are offered to fanout_, which is
 * started in the constructor and stopped in the destructor, and channels are registered with it.
 */
#include "testing/fake_bus.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tosk {
namespace {

// True for an empty string as well, so an empty or all-space topic is accepted without being
// observed or recorded.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

FakeBus::FakeBus(std::string default_source, FanoutOptions fanout)
    : default_source_(std::move(default_source)), fanout_(std::move(fanout)) {
  fanout_.Start();
}

FakeBus::~FakeBus() { fanout_.Stop(); }

void FakeBus::Observe(const std::string& call) const {
  // The observer is copied under the lock and called after the lock is released, so it can call
  // other bus methods without deadlock.
  CallObserver observer;
  {
    MutexLock lk(mu_);
    observer = observer_;
  }
  if (observer) observer(call);
}

Status FakeBus::Start(std::stop_token stop) {
  Observe("start");
  MutexLock lk(mu_);
  // A held Start waits until the stop token is requested or kHoldBound passes, since the predicate
  // never becomes true. It then fails as cancelled either way.
  if (hold_start_) {
    CondVar wake;
    wake.WaitUntil(mu_, stop, std::chrono::steady_clock::now() + kHoldBound, [] { return false; });
    return Fail(kErrStartCancelled);
  }
  // Clears stopped_, so a later held Subscribe waits again until the next Stop.
  connected_ = true;
  stopped_ = false;
  return Ok();
}

void FakeBus::Stop() {
  Observe("stop");
  {
    MutexLock lk(mu_);
    connected_ = false;
    stopped_ = true;
  }
  // Signalled after unlocking; this wakes a held Subscribe, and a WaitForPublications waiter
  // rechecks its count.
  changed_.SignalAll();
}

bool FakeBus::IsConnected() const {
  MutexLock lk(mu_);
  return connected_;
}

Status FakeBus::Subscribe(const std::string& topic) {
  if (Blank(topic)) return Ok();
  Observe("subscribe " + topic);
  MutexLock lk(mu_);
  // An injected error is returned before the hold is checked and before the topic is recorded.
  if (subscribe_error_) return Fail(*subscribe_error_);
  if (hold_subscribe_) {
    // Waits for Stop or for kHoldBound and fails either way; the topic is not recorded.
    changed_.WaitFor(mu_, kHoldBound, [&]() VARDEL_REQUIRES(mu_) { return stopped_; });
    return Fail("fake bus: stopped");
  }
  // A topic is kept once, in the order of its first subscription.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), topic) == subscriptions_.end()) {
    subscriptions_.push_back(topic);
  }
  return Ok();
}

Status FakeBus::Unsubscribe(const std::string& topic) {
  if (Blank(topic)) return Ok();
  Observe("unsubscribe " + topic);
  MutexLock lk(mu_);
  if (unsubscribe_error_) return Fail(*unsubscribe_error_);
  // Removes every copy of the topic; an unknown topic is not an error.
  std::erase(subscriptions_, topic);
  return Ok();
}

void FakeBus::RegisterChannel(const std::string& name, MessageCh ch, FilterFunc filter) {
  Observe("register " + name);
  fanout_.Register(name, std::move(ch), std::move(filter));
}

void FakeBus::UnregisterChannel(const std::string& name) {
  Observe("unregister " + name);
  fanout_.Unregister(name);
}

Status FakeBus::Publish(const Address& address, const ToskMessage& message) {
  const std::string topic = address.ToString();
  Observe("publish " + topic);
  return Record(
      Publication{.topic = topic, .address = address, .message = message, .given = &message});
}

Status FakeBus::PublishToTopic(const std::string& topic, const ToskMessage& message) {
  Observe("publish " + topic);
  return Record(
      Publication{.topic = topic, .address = std::nullopt, .message = message, .given = &message});
}

Status FakeBus::Record(Publication p) {
  Responder responder;
  std::optional<Error> err;
  {
    MutexLock lk(mu_);
    // Throws before appending, so a throwing publish leaves publications_ unchanged.
    if (publish_throw_) throw std::runtime_error(*publish_throw_);
    publications_.push_back(p);
    responder = responder_;
    // The responder and the injected error are read in the same locked step as the append.
    err = publish_error_;
  }
  changed_.SignalAll();
  // Runs after the publication is visible and outside the lock. An injected error is still
  // returned although the publication was recorded.
  if (responder) responder(p);
  if (err) return Fail(*err);
  return Ok();
}

std::string FakeBus::DefaultSource() const { return default_source_; }

// Counts every query. A time set through SetBusySince takes precedence over what fanout_ reports.
std::optional<std::chrono::steady_clock::time_point> FakeBus::DispatchBusySince() const {
  {
    MutexLock lk(mu_);
    ++busy_since_calls_;
    if (busy_since_) return busy_since_;
  }
  return fanout_.BusySince();
}

void FakeBus::SetConnected(bool connected) {
  MutexLock lk(mu_);
  connected_ = connected;
}

void FakeBus::FailSubscribe(std::optional<Error> err) {
  MutexLock lk(mu_);
  subscribe_error_ = std::move(err);
}

void FakeBus::FailUnsubscribe(std::optional<Error> err) {
  MutexLock lk(mu_);
  unsubscribe_error_ = std::move(err);
}

void FakeBus::FailPublish(std::optional<Error> err) {
  MutexLock lk(mu_);
  publish_error_ = std::move(err);
}

void FakeBus::ThrowOnPublish(std::optional<std::string> what) {
  MutexLock lk(mu_);
  publish_throw_ = std::move(what);
}

void FakeBus::HoldStart(bool hold) {
  MutexLock lk(mu_);
  hold_start_ = hold;
}

void FakeBus::HoldSubscribe(bool hold) {
  MutexLock lk(mu_);
  hold_subscribe_ = hold;
}

void FakeBus::SetResponder(Responder responder) {
  MutexLock lk(mu_);
  responder_ = std::move(responder);
}

void FakeBus::SetCallObserver(CallObserver observer) {
  MutexLock lk(mu_);
  observer_ = std::move(observer);
}

void FakeBus::SetBusySince(std::optional<std::chrono::steady_clock::time_point> since) {
  MutexLock lk(mu_);
  busy_since_ = since;
}

Status FakeBus::Receive(const std::string& topic, const ToskMessage& message) {
  auto addr = NewAddressFromString(topic);
  // A topic that does not parse as an address is rejected before anything reaches fanout_.
  if (!addr) return Fail(Error::Wrapf(addr.error(), "fake bus: {}: ", topic));
  Message m;
  m.topic = topic;
  // Address and payload are held as shared pointers to const, so copies of the message share them.
  m.addr = std::make_shared<const Address>(std::move(*addr));
  m.payload = std::make_shared<const ToskMessage>(message);
  fanout_.Offer(std::move(m));
  return Ok();
}

Status FakeBus::Receive(Message message) {
  // A message given whole must carry an address; its topic is not checked against it.
  if (message.addr == nullptr) return Fail("fake bus: message without address");
  fanout_.Offer(std::move(message));
  return Ok();
}

std::vector<FakeBus::Publication> FakeBus::Publications() const {
  MutexLock lk(mu_);
  return publications_;
}

bool FakeBus::WaitForPublications(std::size_t count, std::chrono::milliseconds timeout) const {
  MutexLock lk(mu_);
  // The predicate is checked under mu_, so publications recorded before the call count toward
  // `count`.
  return changed_.WaitFor(mu_, timeout,
                          [&]() VARDEL_REQUIRES(mu_) { return publications_.size() >= count; });
}

std::vector<std::string> FakeBus::Subscriptions() const {
  MutexLock lk(mu_);
  return subscriptions_;
}

std::vector<std::string> FakeBus::Channels() const { return fanout_.Channels(); }

MessageCh FakeBus::Channel(const std::string& name) const { return fanout_.Channel(name); }

int FakeBus::BusySinceCalls() const {
  MutexLock lk(mu_);
  return busy_since_calls_;
}

}  // namespace tosk
