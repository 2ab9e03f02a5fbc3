// Events of the in-process bus.
//
// An Event names its domain (the component that announces it, e.g. "prime")
// and its class (what kind of announcement, e.g. "observer"). An
// EventWithPayload carries one value besides. Events are immutable once made
// and travel as std::shared_ptr<const Event> (EventPtr), shared read-only by
// every subscriber.
//
// Payloads are compared by value: WaitForPayload (filter.h) accepts an event
// whose payload equals a given one. A Payload compares itself with another
// through Equals; TypedPayload<T> holds any value of a type T that DeepEqual
// can compare (a type with operator==, or pointers, optionals, pairs and
// containers of such types, which are compared through the pointers they
// hold).
//
// A component with events of its own derives them from BaseEvent, which
// carries the domain and the class.
//
// Thread safety: events and payloads are immutable; they may be read from any
// thread at once. A payload type's operator== must be safe for concurrent
// calls on const values.
#pragma once

#include <concepts>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace framework::event {

namespace detail {

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
concept CharPointer =
    std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <typename T>
concept PointerLike =
    (std::is_pointer_v<T> && !CharPointer<T> && std::is_object_v<std::remove_pointer_t<T>>) ||
    IsSmartPointer<T>::value;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
concept ValueRange = std::ranges::forward_range<const T> &&
                     !std::is_same_v<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;

// True when T's own operator== would compare some part of it by address:
// T is, or holds, a pointer.
template <typename T>
constexpr bool NeedsDeep() {
  using U = std::remove_cv_t<T>;
  if constexpr (PointerLike<U>) {
    return true;
  } else if constexpr (IsOptional<U>::value) {
    return NeedsDeep<typename U::value_type>();
  } else if constexpr (IsPair<U>::value) {
    return NeedsDeep<typename U::first_type>() || NeedsDeep<typename U::second_type>();
  } else if constexpr (ValueRange<U>) {
    return NeedsDeep<std::ranges::range_value_t<const U>>();
  } else {
    return false;
  }
}

}  // namespace detail

// Deep equality: values are equal by their operator==; pointers (raw,
// shared, unique) are equal when both are null, or both point to equal
// values; optionals, pairs and containers compare what they hold the same
// way, element by element. C strings compare as text.
template <typename T>
bool DeepEqual(const T& a, const T& b) {
  using U = std::remove_cv_t<T>;
  if constexpr (detail::CharPointer<U>) {
    if (a == b) return true;
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
  } else if constexpr (!detail::NeedsDeep<U>()) {
    return a == b;
  } else if constexpr (detail::PointerLike<U>) {
    if (a == b) return true;  // the same value, or both null
    if (a == nullptr || b == nullptr) return false;
    return DeepEqual(*a, *b);
  } else if constexpr (detail::IsOptional<U>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || DeepEqual(*a, *b);
  } else if constexpr (detail::IsPair<U>::value) {
    return DeepEqual(a.first, b.first) && DeepEqual(a.second, b.second);
  } else {
    auto ia = std::ranges::begin(a);
    auto ib = std::ranges::begin(b);
    const auto ea = std::ranges::end(a);
    const auto eb = std::ranges::end(b);
    for (; ia != ea && ib != eb; ++ia, ++ib) {
      if (!DeepEqual(*ia, *ib)) return false;
    }
    return ia == ea && ib == eb;
  }
}

// Types that DeepEqual can compare.
template <typename T>
concept DeepComparable = requires(const T& a) {
  { DeepEqual(a, a) } -> std::convertible_to<bool>;
};

// The value carried by an EventWithPayload.
class Payload {
 public:
  virtual ~Payload() = default;

  // True when `other` holds a value of the same type that is deeply equal
  // to this one. Payloads of different types are never equal.
  virtual bool Equals(const Payload& other) const = 0;

  // The type of the value held.
  virtual const std::type_info& Type() const = 0;

  // The value held when it is of type T, otherwise nullptr. The value lives
  // as long as this payload.
  template <typename T>
  const T* As() const;
};

using PayloadPtr = std::shared_ptr<const Payload>;

// A payload holding one value of type T.
template <DeepComparable T>
class TypedPayload final : public Payload {
 public:
  explicit TypedPayload(T value) : value_(std::move(value)) {}

  const T& Value() const { return value_; }

  bool Equals(const Payload& other) const override {
    const auto* typed = dynamic_cast<const TypedPayload<T>*>(&other);
    return typed != nullptr && DeepEqual(value_, typed->value_);
  }

  const std::type_info& Type() const override { return typeid(T); }

 private:
  const T value_;
};

template <typename T>
const T* Payload::As() const {
  const auto* typed = dynamic_cast<const TypedPayload<T>*>(this);
  return typed != nullptr ? &typed->Value() : nullptr;
}

// A payload holding `value`.
template <typename T>
PayloadPtr MakePayload(T value) {
  return std::make_shared<const TypedPayload<T>>(std::move(value));
}

// Two payloads are equal when both are absent or both hold deeply equal
// values of the same type.
bool PayloadsEqual(const PayloadPtr& a, const PayloadPtr& b);

class Event {
 public:
  virtual ~Event() = default;
  virtual const std::string& Class() const = 0;
  virtual const std::string& Domain() const = 0;
};

class EventWithPayload : public Event {
 public:
  // The payload given at construction; may be null.
  virtual const PayloadPtr& Payload() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;

// An event carrying only its domain and class; the base of events that carry
// fields of their own.
class BaseEvent : public Event {
 public:
  BaseEvent(std::string domain, std::string cls)
      : domain_(std::move(domain)), class_(std::move(cls)) {}
  const std::string& Class() const override { return class_; }
  const std::string& Domain() const override { return domain_; }

 private:
  std::string domain_;
  std::string class_;
};

// An event with this domain and class.
EventPtr New(std::string domain, std::string cls);

// An event with this domain, class and payload (which may be null).
std::shared_ptr<const EventWithPayload> NewWithPayload(std::string domain, std::string cls,
                                                       PayloadPtr payload);

// An event with this domain and class whose payload holds `value`.
template <typename T>
  requires(!std::convertible_to<T, PayloadPtr>)
std::shared_ptr<const EventWithPayload> NewWithPayload(std::string domain, std::string cls,
                                                       T value) {
  return NewWithPayload(std::move(domain), std::move(cls), MakePayload(std::move(value)));
}

// The value of type T carried by `event`, or nullptr when the event has no
// payload or a payload of another type. The value lives as long as the event.
template <typename T>
const T* PayloadOf(const Event& event) {
  const auto* with = dynamic_cast<const EventWithPayload*>(&event);
  if (with == nullptr || with->Payload() == nullptr) return nullptr;
  return with->Payload()->As<T>();
}

}  // namespace framework::event
