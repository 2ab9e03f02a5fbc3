/*
 * Builds the concrete filters behind the factory functions. Each one is immutable and handed out
 * as a shared_ptr to const, so one instance can be asked from many threads at once. And and Or
 * drop null entries once, when they are built, and then call every remaining child without a
 * check. AcceptAll instead skips nulls as it goes. Leaf filters compare the event's domain, or its
 * payload after a dynamic_cast, with a value fixed when the filter is built.
 */
#include "framework/event/filter.h"

#include <algorithm>
#include <utility>

namespace framework::event {
namespace {

class FunctionFilter final : public Filter {
 public:
  explicit FunctionFilter(std::function<bool(const Event&)> fn) : fn_(std::move(fn)) {}
  // The short circuit keeps an empty std::function from being called, which would throw
  // std::bad_function_call.
  bool Accept(const Event& event) const override { return fn_ && fn_(event); }

 private:
  std::function<bool(const Event&)> fn_;
};

// Removing nulls here is what lets AndFilter and OrFilter call f->Accept on every entry without a
// null check.
Filters WithoutNull(Filters filters) {
  std::erase(filters, nullptr);
  return filters;
}

class AndFilter final : public Filter {
 public:
  explicit AndFilter(Filters filters) : filters_(WithoutNull(std::move(filters))) {}
  bool Accept(const Event& event) const override { return AcceptAll(filters_, event); }

 private:
  const Filters filters_;
};

class OrFilter final : public Filter {
 public:
  explicit OrFilter(Filters filters) : filters_(WithoutNull(std::move(filters))) {}
  bool Accept(const Event& event) const override {
    // any_of over an empty list is false, so Or with no filters, or only null ones, accepts
    // nothing.
    return std::ranges::any_of(filters_, [&](const FilterPtr& f) { return f->Accept(event); });
  }

 private:
  const Filters filters_;
};

class DomainFilter final : public Filter {
 public:
  explicit DomainFilter(std::string domain) : domain_(std::move(domain)) {}
  bool Accept(const Event& event) const override { return event.Domain() == domain_; }

 private:
  const std::string domain_;
};

class PayloadFilter final : public Filter {
 public:
  explicit PayloadFilter(PayloadPtr payload) : payload_(std::move(payload)) {}
  bool Accept(const Event& event) const override {
    // Events that are not an EventWithPayload are refused before any payload comparison.
    const auto* with = dynamic_cast<const EventWithPayload*>(&event);
    return with != nullptr && PayloadsEqual(with->Payload(), payload_);
  }

 private:
  const PayloadPtr payload_;
};

}  // namespace

FilterPtr FilterFn(std::function<bool(const Event&)> fn) {
  return std::make_shared<const FunctionFilter>(std::move(fn));
}

bool AcceptAll(const Filters& filters, const Event& event) {
  return std::ranges::all_of(filters,
                             [&](const FilterPtr& f) { return f == nullptr || f->Accept(event); });
}

FilterPtr And(Filters filters) { return std::make_shared<const AndFilter>(std::move(filters)); }

FilterPtr Or(Filters filters) { return std::make_shared<const OrFilter>(std::move(filters)); }

FilterPtr WaitForDomain(std::string domain) {
  return std::make_shared<const DomainFilter>(std::move(domain));
}

FilterPtr WaitForPayload(PayloadPtr payload) {
  return std::make_shared<const PayloadFilter>(std::move(payload));
}

}  // namespace framework::event
