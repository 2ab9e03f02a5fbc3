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
    if (!fn_) return std::optional<tosk::ToskMessage>();
    return fn_(message);
  }

 private:
  const std::function<ProcessResult(const tosk::Message&)> fn_;
};

// Releases a taken locker when the handling ends, also by an exception.
class LockRelease {
 public:
  explicit LockRelease(MessageHandlerLocker* locker) : locker_(locker) {}
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() {
    if (locker_ != nullptr) locker_->Unlock();
  }

 private:
  MessageHandlerLocker* locker_;
};

class messageHandler final : public MessageHandler {
 public:
  messageHandler(MessageProcessorPtr processor, MessageHandlerConfig cfg)
      : processor_(std::move(processor)), cfg_(std::move(cfg)) {}

  std::optional<tosk::Message> Handle(const tosk::Message& message) override {
    MessageHandlerLocker* locker = cfg_.locker.get();
    if (locker != nullptr && !locker->Lock()) {
      return errorResult(message, tosk::Error(std::string(kLockedErrorText)));
    }
    LockRelease release(locker);

    ProcessResult result =
        processor_ != nullptr ? processor_->Process(message) : std::optional<tosk::ToskMessage>();
    if (!result.has_value()) return errorResult(message, result.error());
    return replyResult(message, std::move(*result));
  }

 private:
  static const tosk::ToskMessage& request(const tosk::Message& message) {
    static const tosk::ToskMessage kNone;
    return message.Payload != nullptr ? *message.Payload : kNone;
  }

  tosk::Address getResponseAddress(const tosk::Message& message) const {
    tosk::Address addr;
    if (cfg_.defaultAddress.has_value()) {
      addr = *cfg_.defaultAddress;
    } else if (message.Addr != nullptr) {
      addr = *message.Addr;
    }
    addr.MsgType = std::string(tosk::kMsgTypeEvt);
    addr.GlobalPrefix.clear();
    return addr;
  }

  static tosk::Props commandProps(const tosk::Message& message) {
    const tosk::ToskMessage& req = request(message);
    tosk::Props props;
    props.Set(std::string(kPropCmdTopic), message.Topic);
    props.Set(std::string(kPropCmdService), req.Service);
    props.Set(std::string(kPropCmdType), req.Type);
    return props;
  }

  static tosk::Message record(tosk::Address address, tosk::ToskMessage payload) {
    tosk::Message out;
    out.Addr = std::make_shared<const tosk::Address>(std::move(address));
    out.Payload = std::make_shared<const tosk::ToskMessage>(std::move(payload));
    return out;
  }

  std::optional<tosk::Message> replyResult(const tosk::Message& message,
                                           std::optional<tosk::ToskMessage> reply) const {
    if (reply.has_value()) return record(getResponseAddress(message), std::move(*reply));
    if (!cfg_.confirmSuccess) return std::nullopt;
    const tosk::ToskMessage& req = request(message);
    return record(getResponseAddress(message),
                  tosk::NewNullMessage(std::string(kSuccessReportType), req.Service,
                                       commandProps(message), std::nullopt, &req));
  }

  std::optional<tosk::Message> errorResult(const tosk::Message& message,
                                           const tosk::Error& err) const {
    const tosk::ToskMessage& req = request(message);
    tosk::log::Error(kHandlerFailedLog,
                     {tosk::log::Err(err), tosk::log::F("topic", message.Topic),
                      tosk::log::F("service", req.Service), tosk::log::F("type", req.Type)});
    if (cfg_.silentErrors) return std::nullopt;

    tosk::Props props = commandProps(message);
    props.Set(std::string(kPropMsg), err.What());
    tosk::ToskMessage report = tosk::NewStringMessage(std::string(kErrorReportType), req.Service,
                                                      std::string(kErrorReportValue),
                                                      std::move(props), std::nullopt, &req);
    tosk::Address addr = getResponseAddress(message);
    if (addr.ResourceType == tosk::kResourceTypeDevice && !report.Storage.has_value()) {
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
  return [](MessageHandlerConfig& c) { c.silentErrors = true; };
}

MessageHandlerOption WithDefaultAddress(tosk::Address address) {
  return [address = std::move(address)](MessageHandlerConfig& c) { c.defaultAddress = address; };
}

MessageHandlerOption WithConfirmSuccess() {
  return [](MessageHandlerConfig& c) { c.confirmSuccess = true; };
}

MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker) {
  return [locker = std::move(locker)](MessageHandlerConfig& c) { c.locker = locker; };
}

MessageHandlerPtr NewMessageHandler(MessageProcessorPtr processor,
                                    std::vector<MessageHandlerOption> options) {
  MessageHandlerConfig cfg;
  for (const MessageHandlerOption& option : options) {
    if (option) option(cfg);
  }
  return std::make_shared<messageHandler>(std::move(processor), std::move(cfg));
}

}  // namespace framework::router
