#include "framework/router/reply.h"

#include <string>
#include <utility>

#include "tosk/log.h"

namespace framework::router {
namespace {

constexpr std::string_view kPropMsg = "msg";
constexpr std::string_view kPropCmdTopic = "cmd_topic";
constexpr std::string_view kPropCmdService = "cmd_service";
constexpr std::string_view kPropCmdType = "cmd_type";

const tosk::ToskMessage& RequestPayload(const tosk::Message& request) {
  static const tosk::ToskMessage kNone;
  return request.payload != nullptr ? *request.payload : kNone;
}

// The default address or the request's, as an event without global prefix.
tosk::Address ReplyAddress(const tosk::Message& request, const HandlerConfig& handler) {
  tosk::Address addr;
  if (handler.default_address.has_value()) {
    addr = *handler.default_address;
  } else if (request.addr != nullptr) {
    addr = *request.addr;
  }
  addr.msg_type = std::string(tosk::kMsgTypeEvt);
  addr.global_prefix.clear();
  return addr;
}

tosk::Props CommandProps(const tosk::Message& request) {
  const tosk::ToskMessage& req = RequestPayload(request);
  tosk::Props props;
  props.Set(std::string(kPropCmdTopic), request.topic);
  props.Set(std::string(kPropCmdService), req.service);
  props.Set(std::string(kPropCmdType), req.type);
  return props;
}

// The payload to publish for `outcome`, or nothing; `reply_address` decides
// the storage strategy of an error report.
std::optional<tosk::ToskMessage> ReplyPayload(const tosk::Message& request,
                                              const HandlerConfig& handler, ProcessResult outcome,
                                              const tosk::Address& reply_address) {
  const tosk::ToskMessage& req = RequestPayload(request);
  if (outcome.has_value()) {
    if (outcome->has_value()) return std::move(**outcome);
    if (!handler.confirm_success) return std::nullopt;
    return tosk::NewNullMessage(std::string(kSuccessReportType), req.service, CommandProps(request),
                                std::nullopt, &req);
  }
  const tosk::Error& err = outcome.error();
  tosk::log::Error(kHandlerFailedLog,
                   {tosk::log::Err(err), tosk::log::F("topic", request.topic),
                    tosk::log::F("service", req.service), tosk::log::F("type", req.type)});
  if (handler.silent_errors) return std::nullopt;

  tosk::Props props = CommandProps(request);
  props.Set(std::string(kPropMsg), err.What());
  tosk::ToskMessage report =
      tosk::NewStringMessage(std::string(kErrorReportType), req.service,
                             std::string(kErrorReportValue), std::move(props), std::nullopt, &req);
  if (reply_address.resource_type == tosk::kResourceTypeDevice && !report.storage.has_value()) {
    // Error reports about device services are not kept in the hub's history.
    report.WithStorageStrategy(std::string(tosk::kStorageStrategySkip), "");
  }
  return report;
}

// "resp_to" when the request has one, else `reply_address`; then the global
// prefix. Nothing when "resp_to" does not parse (logged).
std::optional<tosk::Address> FinalAddress(const tosk::Message& request,
                                          const tosk::Address& reply_address,
                                          bool preserve_global_prefix) {
  const tosk::ToskMessage& req = RequestPayload(request);
  tosk::Address addr;
  if (!req.response_to_topic.empty()) {
    tosk::Result<tosk::Address> parsed = tosk::NewAddressFromString(req.response_to_topic);
    if (!parsed.has_value()) {
      tosk::Result<std::string> json = req.SerializeToJson();
      tosk::log::Error(kRespToParseFailedLog,
                       {tosk::log::Err(parsed.error()),
                        tosk::log::F("topic", request.addr != nullptr ? request.addr->ToString()
                                                                      : std::string()),
                        tosk::log::F("message", json.has_value() ? *json : std::string())});
      return std::nullopt;
    }
    addr = std::move(*parsed);
  } else {
    addr = reply_address;
  }
  if (preserve_global_prefix) {
    addr.global_prefix = request.addr != nullptr ? request.addr->global_prefix : std::string();
  }
  return addr;
}

}  // namespace

std::optional<Reply> DecideReply(const tosk::Message& request, const HandlerConfig& handler,
                                 ProcessResult outcome, bool preserve_global_prefix) {
  tosk::Address reply_address = ReplyAddress(request, handler);
  std::optional<tosk::ToskMessage> payload =
      ReplyPayload(request, handler, std::move(outcome), reply_address);
  if (!payload.has_value()) return std::nullopt;

  Reply reply;
  reply.address = FinalAddress(request, reply_address, preserve_global_prefix);
  reply.record.addr = std::make_shared<const tosk::Address>(std::move(reply_address));
  reply.record.payload = std::make_shared<const tosk::ToskMessage>(std::move(*payload));
  // A reply made for its request (NewMessage with the request) carries the
  // request's uid already and goes out as it is, shared with the record; only
  // one without a corid is copied to be given it.
  reply.payload = reply.record.payload;
  const std::string& uid = RequestPayload(request).uid;
  if (reply.payload->correlation_id.empty() && !uid.empty()) {
    auto answered = std::make_shared<tosk::ToskMessage>(*reply.payload);
    answered->correlation_id = uid;
    reply.payload = std::move(answered);
  }
  return reply;
}

}  // namespace framework::router
