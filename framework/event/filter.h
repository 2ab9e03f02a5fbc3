// Event filters: which events a subscription or a wait accepts.
//
// A filter is asked with each published event, under the event manager's
// read lock and on the publisher's thread, so it must be quick, must not
// publish, subscribe or unsubscribe, must not throw, and must be safe for
// concurrent calls. Filters are shared as FilterPtr; a null FilterPtr given to
// And, Or or a subscription is left out, as if it had not been given.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "framework/event/event.h"

namespace framework::event {

class Filter {
 public:
  virtual ~Filter() = default;
  // True when the event is accepted.
  virtual bool Accept(const Event& event) const = 0;
};

using FilterPtr = std::shared_ptr<const Filter>;
using Filters = std::vector<FilterPtr>;

// A filter that calls `fn`. A null `fn` accepts nothing.
FilterPtr FilterFn(std::function<bool(const Event&)> fn);

// True when every filter accepts the event, asked in order and stopping at
// the first refusal; true for an empty list.
bool AcceptAll(const Filters& filters, const Event& event);

// Accepts an event that every filter accepts (asked in order, stopping at the
// first refusal). With no filters, accepts every event.
FilterPtr And(Filters filters);

// Accepts an event that at least one filter accepts (asked in order,
// stopping at the first acceptance). With no filters, accepts no event.
FilterPtr Or(Filters filters);

// Accepts an event whose Domain() equals `domain` exactly.
FilterPtr WaitForDomain(std::string domain);

// Accepts an event that carries a payload (an EventWithPayload) equal to
// `payload` by PayloadsEqual: the same type and a deeply equal value.
FilterPtr WaitForPayload(PayloadPtr payload);

// WaitForPayload of a payload holding `value`.
template <typename T>
  requires(!std::convertible_to<T, PayloadPtr>)
FilterPtr WaitForPayload(T value) {
  return WaitForPayload(MakePayload(std::move(value)));
}

}  // namespace framework::event
