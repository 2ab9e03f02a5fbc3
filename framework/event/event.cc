/*
 * Implements the non-template part of the event API: the factories New and NewWithPayload, which
 * wrap a domain, class and payload into immutable shared events, and the null-aware PayloadsEqual.
 */
#include "framework/event/event.h"

namespace framework::event {
namespace {

// The concrete event behind NewWithPayload; its payload may be null.
class PayloadEvent final : public EventWithPayload {
 public:
  PayloadEvent(std::string domain, std::string cls, PayloadPtr payload)
      : domain_(std::move(domain)), class_(std::move(cls)), payload_(std::move(payload)) {}
  const std::string& Class() const override { return class_; }
  const std::string& Domain() const override { return domain_; }
  const PayloadPtr& Payload() const override { return payload_; }

 private:
  std::string domain_;
  std::string class_;
  PayloadPtr payload_;
};

}  // namespace

bool PayloadsEqual(const PayloadPtr& a, const PayloadPtr& b) {
  // A null on either side equals only another null; the same pointer is equal without calling
  // Equals.
  if (a == nullptr || b == nullptr) return a == b;
  return a == b || a->Equals(*b);
}

EventPtr New(std::string domain, std::string cls) {
  return std::make_shared<const BaseEvent>(std::move(domain), std::move(cls));
}

std::shared_ptr<const EventWithPayload> NewWithPayload(std::string domain, std::string cls,
                                                       PayloadPtr payload) {
  return std::make_shared<const PayloadEvent>(std::move(domain), std::move(cls),
                                              std::move(payload));
}

}  // namespace framework::event
