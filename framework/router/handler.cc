/*
 * Implements the framework's message handler. NewMessageHandler folds the options into a config
 * and wraps a processor. Handle takes the optional locker, runs the processor, and turns a reply,
 * nothing or an error into an outgoing record through ReplyResult or ErrorResult. Both of those
 * build the address with GetResponseAddress and record the command's topic, service and type as
 * props. The handler holds only its const processor and config, so concurrent Handle calls share
 * no mutable state of their own.
 */
#include "framework/router/handler.h"

#include <string>
#include <utility>

#include "tosk/log.h"

namespace framework::router {
namespace {

constexpr std::string_view kPropMsg = "msg";
constexpr std::string_view kPropCmdTopic = "cmd_topic";
constexpr std::string_view kPropCmdService = "cmd_service";
constexpr std::string_view kPropCmdType = "cmd_type";

class FunctionProcessor final : public MessageProcessor {
 public:
  explicit FunctionProcessor(std::function<ProcessResult(const tosk::Message&)> fn)
      : fn_(std::move(fn)) {}
  ProcessResult Process(const tosk::Message& message) override {
    // A processor made from an empty function succeeds with no reply.
    if (!fn_) return std::optional<tosk::ToskMessage>();
    return fn_(message);
  }

 private:
  const std::function<ProcessResult(const tosk::Message&)> fn_;
};

// Releases a taken locker when the handling ends, also by an exception.
class LockRelease {
 public:
  // A null locker makes the destructor do nothing.
  explicit LockRelease(MessageHandlerLocker* locker) : locker_(locker) {}
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() {
    if (locker_ != nullptr) locker_->Unlock();
  }

 private:
  MessageHandlerLocker* locker_;
};

class MessageHandlerImpl final : public MessageHandler {
 public:
  MessageHandlerImpl(MessageProcessorPtr processor, MessageHandlerConfig cfg)
      : processor_(std::move(processor)), cfg_(std::move(cfg)) {}

  std::optional<tosk::Message> Handle(const tosk::Message& message) override {
    MessageHandlerLocker* locker = cfg_.locker.get();
    // The lock is tried before the guard exists, so a refused lock is never unlocked. The refusal
    // still goes through ErrorResult, so it is logged and, unless errors are silent, reported.
    if (locker != nullptr && !locker->Lock()) {
      return ErrorResult(message, tosk::Error(std::string(kLockedErrorText)));
    }
    // Declared after the successful Lock, so Unlock runs exactly once whether Process returns or
    // throws.
    LockRelease release(locker);

    // A null processor counts as success with no reply.
    ProcessResult result =
        processor_ != nullptr ? processor_->Process(message) : std::optional<tosk::ToskMessage>();
    // An error from the processor leads to the error path; any value, empty or not, leads to the
    // reply path.
    if (!result.has_value()) return ErrorResult(message, result.error());
    return ReplyResult(message, std::move(*result));
  }

 private:
  static const tosk::ToskMessage& request(const tosk::Message& message) {
    // Used when the message has no payload, so CommandProps and the reports read empty service and
    // type instead of dereferencing null.
    static const tosk::ToskMessage kNone;
    return message.payload != nullptr ? *message.payload : kNone;
  }

  tosk::Address GetResponseAddress(const tosk::Message& message) const {
    tosk::Address addr;
    // The default address wins over the request's. With neither, the address stays
    // default-constructed and only gets the message type set.
    if (cfg_.default_address.has_value()) {
      addr = *cfg_.default_address;
    } else if (message.addr != nullptr) {
      addr = *message.addr;
    }
    // For example, site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1 becomes
    // pt:j1/mt:evt/rt:app/rn:vardel/ad:1.
    addr.msg_type = std::string(tosk::kMsgTypeEvt);
    addr.global_prefix.clear();
    return addr;
  }

  static tosk::Props CommandProps(const tosk::Message& message) {
    const tosk::ToskMessage& req = request(message);
    tosk::Props props;
    props.Set(std::string(kPropCmdTopic), message.topic);
    props.Set(std::string(kPropCmdService), req.service);
    props.Set(std::string(kPropCmdType), req.type);
    return props;
  }

  static tosk::Message record(tosk::Address address, tosk::ToskMessage payload) {
    tosk::Message out;
    out.addr = std::make_shared<const tosk::Address>(std::move(address));
    out.payload = std::make_shared<const tosk::ToskMessage>(std::move(payload));
    return out;
  }

  std::optional<tosk::Message> ReplyResult(const tosk::Message& message,
                                           std::optional<tosk::ToskMessage> reply) const {
    // A reply takes precedence, so confirm_success only matters when the processor returned
    // nothing.
    if (reply.has_value()) return record(GetResponseAddress(message), std::move(*reply));
    if (!cfg_.confirm_success) return std::nullopt;
    const tosk::ToskMessage& req = request(message);
    return record(GetResponseAddress(message),
                  tosk::NewNullMessage(std::string(kSuccessReportType), req.service,
                                       CommandProps(message), std::nullopt, &req));
  }

  std::optional<tosk::Message> ErrorResult(const tosk::Message& message,
                                           const tosk::Error& err) const {
    const tosk::ToskMessage& req = request(message);
    tosk::log::Error(kHandlerFailedLog,
                     {tosk::log::Err(err), tosk::log::F("topic", message.topic),
                      tosk::log::F("service", req.service), tosk::log::F("type", req.type)});
    // Logging happens before this check, so silent errors are still logged.
    if (cfg_.silent_errors) return std::nullopt;

    tosk::Props props = CommandProps(message);
    props.Set(std::string(kPropMsg), err.What());
    tosk::ToskMessage report = tosk::NewStringMessage(std::string(kErrorReportType), req.service,
                                                      std::string(kErrorReportValue),
                                                      std::move(props), std::nullopt, &req);
    tosk::Address addr = GetResponseAddress(message);
    // The decision uses the reply address, which may come from the default address rather than the
    // request. An existing storage setting is never overwritten.
    if (addr.resource_type == tosk::kResourceTypeDevice && !report.storage.has_value()) {
      // Error reports about device services are not kept in the hub's history.
      report.WithStorageStrategy(std::string(tosk::kStorageStrategySkip), "");
    }
    return record(std::move(addr), std::move(report));
  }

  const MessageProcessorPtr processor_;
  const MessageHandlerConfig cfg_;
};

}  // namespace

MessageProcessorPtr MessageProcessorFn(std::function<ProcessResult(const tosk::Message&)> fn) {
  return std::make_shared<FunctionProcessor>(std::move(fn));
}

MessageHandlerOption WithSilentErrors() {
  return [](MessageHandlerConfig& c) { c.silent_errors = true; };
}

MessageHandlerOption WithDefaultAddress(tosk::Address address) {
  return [address = std::move(address)](MessageHandlerConfig& c) { c.default_address = address; };
}

MessageHandlerOption WithConfirmSuccess() {
  return [](MessageHandlerConfig& c) { c.confirm_success = true; };
}

MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker) {
  return [locker = std::move(locker)](MessageHandlerConfig& c) { c.locker = locker; };
}

MessageHandlerPtr NewMessageHandler(MessageProcessorPtr processor,
                                    std::vector<MessageHandlerOption> options) {
  MessageHandlerConfig cfg;
  // Options apply in order, so a later option overrides an earlier one that sets the same field.
  for (const MessageHandlerOption& option : options) {
    if (option) option(cfg);
  }
  return std::make_shared<MessageHandlerImpl>(std::move(processor), std::move(cfg));
}

}  // namespace framework::router
