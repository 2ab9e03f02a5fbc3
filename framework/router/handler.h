// Message handlers and processors: what a route does with a message.
//
// A MessageProcessor holds a route's logic: it takes the received message and
// returns a reply payload, nothing, or an error. The framework's
// MessageHandler (NewMessageHandler) wraps a processor and turns its outcome
// into the record the router publishes:
//
//   - a reply payload: published on the reply address;
//   - nothing: nothing is published, or, with WithConfirmSuccess, a success
//     report "evt.success.report" (val_t "null", props "cmd_topic",
//     "cmd_service", "cmd_type");
//   - an error: logged at error level as
//       "handler failed to process incoming message"
//     with the fields error, topic, service and type; then, unless
//     WithSilentErrors is given, an error report "evt.error.report" with the
//     string value "failed to process incoming message" and the props "msg"
//     (the error's text), "cmd_topic", "cmd_service", "cmd_type". A report for
//     a device reply address (resource type "dev") carries the storage
//     strategy "skip" unless it has a storage setting already.
//
// Reports are made in reply to the request: their corid is the request's uid
// and their serv is the request's serv.
//
// The reply address is a copy of the default address (WithDefaultAddress) or
// else of the request's address, with message type "evt" and no global
// prefix: a request on pt:j1/mt:cmd/rt:app/rn:vardel/ad:1 is answered on
// pt:j1/mt:evt/rt:app/rn:vardel/ad:1. The router may still send the record
// elsewhere (the request's "resp_to"), see router.h.
//
// With a locker (WithLocker), a message is refused while the locker is held
// elsewhere: the processor is not called and the outcome is the error
// "another operation is already running, skipping message".
//
// Thread safety: Handle is called from several router workers at once. The
// framework's handler keeps no state of its own between calls; the processor
// and the locker must be safe for concurrent calls.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tosk/address.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace framework::router {

inline constexpr std::string_view kSuccessReportType = "evt.success.report";
inline constexpr std::string_view kErrorReportType = "evt.error.report";
inline constexpr std::string_view kErrorReportValue = "failed to process incoming message";
inline constexpr std::string_view kLockedErrorText =
    "another operation is already running, skipping message";
inline constexpr std::string_view kHandlerFailedLog = "handler failed to process incoming message";

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The record to publish for `message` (address and payload; no topic text,
  // no raw bytes), or nothing. An exception escaping Handle is caught by the
  // router and reported as a panic of the route.
  virtual std::optional<tosk::Message> Handle(const tosk::Message& message) = 0;
};

using MessageHandlerPtr = std::shared_ptr<MessageHandler>;

// A processor's outcome: a reply payload or nothing, or an error.
using ProcessResult = tosk::Result<std::optional<tosk::ToskMessage>>;

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  // The route's logic. Expected failures are returned as errors; an
  // exception escaping Process is a panic (the router catches it).
  virtual ProcessResult Process(const tosk::Message& message) = 0;
};

using MessageProcessorPtr = std::shared_ptr<MessageProcessor>;

// A processor that calls `fn`. A null `fn` returns nothing.
MessageProcessorPtr MessageProcessorFn(std::function<ProcessResult(const tosk::Message&)> fn);

// Refuses a message while another operation holds it.
class MessageHandlerLocker {
 public:
  virtual ~MessageHandlerLocker() = default;
  // True when taken; false when another operation holds it (the message is
  // then refused and Unlock is not called for it).
  virtual bool Lock() = 0;
  // Releases what a successful Lock took.
  virtual void Unlock() = 0;
};

// The settings of the framework's handler; changed by MessageHandlerOption.
struct MessageHandlerConfig {
  std::optional<tosk::Address> default_address;  // where replies go when set
  bool silent_errors = false;                    // log processing errors, publish no error report
  bool confirm_success = false;  // report success when the processor returns nothing
  std::shared_ptr<MessageHandlerLocker> locker;  // refuses messages while held elsewhere
};

using MessageHandlerOption = std::function<void(MessageHandlerConfig&)>;

// Errors are logged but no error report is published.
MessageHandlerOption WithSilentErrors();
// Replies (and reports) go to a copy of `address` (message type set to "evt",
// global prefix removed) instead of the request's address.
MessageHandlerOption WithDefaultAddress(tosk::Address address);
// A processor that returns nothing and no error gets a success report.
MessageHandlerOption WithConfirmSuccess();
// Messages are refused while `locker` is held elsewhere. A null locker means
// none.
MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker);

// The framework's handler around `processor`, with `options` applied in
// order (a null option is skipped). A null processor returns nothing.
MessageHandlerPtr NewMessageHandler(MessageProcessorPtr processor,
                                    std::vector<MessageHandlerOption> options = {});

template <typename... Opts>
requires(sizeof...(Opts) > 0 &&
         (std::convertible_to<Opts, MessageHandlerOption> && ...)) MessageHandlerPtr
    NewMessageHandler(MessageProcessorPtr processor, Opts&&... options) {
  return NewMessageHandler(std::move(processor),
                           std::vector<MessageHandlerOption>{std::forward<Opts>(options)...});
}

}  // namespace framework::router
