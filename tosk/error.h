// Error values for the whole service.
//
// An Error is an immutable, cheaply copyable value holding a text, optionally
// a kind and optionally the error it wraps. Callers recognise an error by its
// kind, never by its text: Is(kind) is true when this error or any error it
// wraps (however many prefixes were added on the way up) has that kind.
//
// An ErrorKind is a named constant with static storage; its address is its
// identity, so two kinds with equal texts are still different kinds. Every
// layer declares its own kinds next to the operations that produce them,
// e.g. in a header:
//
//   inline constexpr tosk::ErrorKind kErrQueueFull{"queue is full"};
//
// and fails with `return tosk::Fail(kErrQueueFull);` (the kind's text) or
// `return tosk::Fail(tosk::Error(kErrQueueFull, text));` (another text).
// tosk knows nothing of the kinds of the layers above it.
//
// Result<T> is the return type of every operation that can fail:
// std::expected<T, Error>. Status is Result<void>.
//
// Thread safety: ErrorKind and Error are immutable; copies may be shared
// across threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tosk/expected.h"

namespace tosk {

// The kind of an error. Not copyable: a kind is the object itself, defined
// once with static storage (namespace scope, `inline constexpr` in a header
// or `constexpr` in an anonymous namespace) and referred to by reference.
class ErrorKind {
 public:
  // `text` is the text of an error made from the kind alone, Error(kind).
  explicit constexpr ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // A new error with the given text and no kind. Two errors made by separate
  // calls are never Is() of each other, even with equal texts.
  explicit Error(std::string text) : node_(MakeNode(nullptr, std::move(text), nullptr)) {}

  // A new error of `kind` with the kind's own text.
  explicit Error(const ErrorKind& kind)
      : node_(MakeNode(&kind, std::string(kind.Text()), nullptr)) {}

  // A new error of `kind` with another text (e.g. the kind's text and details).
  Error(const ErrorKind& kind, std::string text)
      : node_(MakeNode(&kind, std::move(text), nullptr)) {}

  // An error with the given full text that wraps `cause`. It has no kind of
  // its own; Is() still finds the kinds below it.
  static Error Wrap(std::string text, const Error& cause) {
    return Error(MakeNode(nullptr, std::move(text), cause.node_));
  }

  // An error of `kind` with the given full text that wraps `cause`.
  static Error Wrap(const ErrorKind& kind, std::string text, const Error& cause) {
    return Error(MakeNode(&kind, std::move(text), cause.node_));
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

  // A new error of `kind` with a formatted text.
  template <typename... Args>
  static Error Format(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(kind, fmt::format(f, std::forward<Args>(args)...));
  }

  // The full text of the error (prefixes included).
  const std::string& What() const { return node_->text; }

  // The kind this error was made with, or nullptr when it has none (the
  // kinds of the errors it wraps are not looked at).
  const ErrorKind* Kind() const { return node_->kind; }

  // True when this error or any error it wraps has `kind`.
  bool Is(const ErrorKind& kind) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->kind == &kind) return true;
    }
    return false;
  }

  // True when `target` is this very error (or a copy of it) or any error it
  // wraps. Texts and kinds are not compared.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  // True when this error wraps another one.
  bool HasCause() const { return node_->cause != nullptr; }
  // The directly wrapped error; this error itself when it wraps nothing.
  Error Cause() const { return Error(node_->cause ? node_->cause : node_); }

 private:
  struct Node {
    const ErrorKind* kind;
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  static std::shared_ptr<const Node> MakeNode(const ErrorKind* kind, std::string text,
                                              std::shared_ptr<const Node> cause) {
    return std::make_shared<const Node>(Node{kind, std::move(text), std::move(cause)});
  }
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tosk::expected<T, Error>;
using Status = tosk::expected<void, Error>;

// Shorthand for returning a failure: `return Fail("text")`, `return Fail(err)`
// or `return Fail(kind)` (a new error of the kind, with the kind's text).
inline tosk::unexpected<Error> Fail(Error e) { return tosk::unexpected<Error>(std::move(e)); }
inline tosk::unexpected<Error> Fail(const ErrorKind& kind) {
  return tosk::unexpected<Error>(Error(kind));
}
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
