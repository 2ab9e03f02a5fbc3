// Test doubles of the bus seam (tosk/bus.h) for the router and its users.
//
// StubBus does nothing and succeeds at everything: a base for fakes that
// care about a few methods only. FakeBus records channel registrations and
// publications, delivers messages to a registered channel as the transport's
// dispatch does, and fills "src" on what it records as the MQTT transport
// does on the wire.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "testing/wait.h"
#include "tosk/bus.h"

namespace framework::router {

class StubBus : public tosk::Bus {
 public:
  tosk::Status Start(std::stop_token) override { return tosk::Ok(); }
  void Stop() override {}
  bool IsConnected() const override { return true; }
  tosk::Status Subscribe(const std::string&) override { return tosk::Ok(); }
  tosk::Status Unsubscribe(const std::string&) override { return tosk::Ok(); }
  void RegisterChannel(const std::string&, tosk::MessageCh, tosk::FilterFunc) override {}
  void UnregisterChannel(const std::string&) override {}
  tosk::Status Publish(const tosk::Address&, const tosk::ToskMessage&) override {
    return tosk::Ok();
  }
  tosk::Status PublishToTopic(const std::string&, const tosk::ToskMessage&) override {
    return tosk::Ok();
  }
  std::string DefaultSource() const override { return {}; }
};

class FakeBus : public StubBus {
 public:
  struct Published {
    tosk::Address address;
    tosk::ToskMessage message;  // as it goes on the wire
    std::string topic;
    const tosk::ToskMessage* given = nullptr;  // the record handed to Publish
  };

  explicit FakeBus(std::string default_source = "vardel")
      : default_source_(std::move(default_source)) {}

  void RegisterChannel(const std::string& name, tosk::MessageCh ch, tosk::FilterFunc) override {
    std::lock_guard lock(mu_);
    channels_[name] = std::move(ch);
    ++registrations_;
  }
  void UnregisterChannel(const std::string& name) override {
    std::lock_guard lock(mu_);
    channels_.erase(name);
    unregistered_.push_back(name);
  }
  std::string DefaultSource() const override { return default_source_; }
  // Records `message` (with the default "src" when it has none); throws
  // while throw_on_publish is set, fails while fail_publish is set.
  tosk::Status Publish(const tosk::Address& address, const tosk::ToskMessage& message) override {
    if (throw_on_publish) throw std::runtime_error("client gone");
    tosk::ToskMessage sent = message;
    if (sent.source.empty()) sent.source = DefaultSource();
    std::lock_guard lock(mu_);
    published_.push_back({address, std::move(sent), address.ToString(), &message});
    if (fail_publish) return tosk::Fail("not connected");
    return tosk::Ok();
  }

  // The channel registered as `name`, or null.
  tosk::MessageCh Channel(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : it->second;
  }
  // Offers `m` to the channel `name` as the transport's dispatch does
  // (bounded wait); false when there is none or it stays full.
  bool Deliver(const std::string& name, tosk::Message m) {
    tosk::MessageCh ch = Channel(name);
    return ch != nullptr && ch->SendFor(std::move(m), std::chrono::seconds(5));
  }
  std::vector<Published> PublishedMessages() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  // Waits (bounded) until `n` publications were made; returns them all.
  std::vector<Published> WaitPublished(std::size_t n) const {
    tosk::WaitUntil([&] { return PublishedMessages().size() >= n; });
    return PublishedMessages();
  }
  int Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  std::vector<std::string> Unregistered() const {
    std::lock_guard lock(mu_);
    return unregistered_;
  }

  std::atomic<bool> fail_publish{false};
  std::atomic<bool> throw_on_publish{false};

 private:
  const std::string default_source_;
  mutable std::mutex mu_;
  std::map<std::string, tosk::MessageCh> channels_;
  std::vector<std::string> unregistered_;
  std::vector<Published> published_;
  int registrations_ = 0;
};

}  // namespace framework::router
