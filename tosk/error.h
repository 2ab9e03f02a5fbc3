// Error values for the whole service.
//
// An Error is an immutable, cheaply copyable value holding a text and,
// optionally, the error it wraps. Wrapping keeps the wrapped error
// recognisable: Is(target) walks the chain and compares identities, so a
// caller can test whether a given sentinel (for example a time-out) lies
// anywhere below the error it received, whatever prefixes were added.
//
// Result<T> is the return type of every operation that can fail:
// std::expected<T, Error>. Status is Result<void>.
//
// Thread safety: Error is immutable; copies may be shared across threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tosk/expected.h"

namespace tosk {

class Error {
 public:
  // A new, distinct error with the given text. Two errors made by separate
  // calls are never Is() of each other, even with equal texts.
  explicit Error(std::string text)
      : node_(std::make_shared<const Node>(Node{std::move(text), {}})) {}

  // An error with the given full text that wraps `cause`.
  static Error Wrap(std::string text, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(text), cause.node_});
    return e;
  }

  // Go-style "prefix %w": the formatted prefix followed by the cause's text.
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> prefix, Args&&... args) {
    return Wrap(fmt::format(prefix, std::forward<Args>(args)...) + cause.What(), cause);
  }

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The full text of the error (prefixes included).
  const std::string& What() const { return node_->text; }

  // True when `target` is this error or any error it wraps.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  // The directly wrapped error, or nullptr-like empty optional semantics:
  // returns false when this error wraps nothing.
  bool HasCause() const { return node_->cause != nullptr; }
  Error Cause() const {
    Error e;
    e.node_ = node_->cause ? node_->cause : node_;
    return e;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  Error() = default;
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tosk::expected<T, Error>;
using Status = tosk::expected<void, Error>;

// Shorthand for returning a failure: `return Fail("text")` or `return Fail(err)`.
inline tosk::unexpected<Error> Fail(Error e) { return tosk::unexpected<Error>(std::move(e)); }
inline tosk::unexpected<Error> Fail(std::string text) {
  return tosk::unexpected<Error>(Error(std::move(text)));
}

inline Status Ok() { return {}; }

}  // namespace tosk

template <>
struct fmt::formatter<tosk::Error> : fmt::formatter<std::string_view> {
  auto format(const tosk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
