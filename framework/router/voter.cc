/*
 * Builds the framework's message voters. Each field voter is a FunctionVoter around a lambda that
 * owns its moved-in argument and compares one message field exactly. Not wraps another voter in a
 * NotVoter that inverts its answer.
 */
#include "framework/router/voter.h"

#include <utility>

namespace framework::router {
namespace {

class FunctionVoter final : public MessageVoter {
 public:
  explicit FunctionVoter(std::function<bool(const tosk::Message&)> fn) : fn_(std::move(fn)) {}
  // The bool test short-circuits, so an empty function refuses the message without being called
  // and never throws.
  bool Vote(const tosk::Message& message) override { return fn_ && fn_(message); }

 private:
  const std::function<bool(const tosk::Message&)> fn_;
};

class NotVoter final : public MessageVoter {
 public:
  explicit NotVoter(MessageVoterPtr voter) : voter_(std::move(voter)) {}
  bool Vote(const tosk::Message& message) override {
    // A null inner voter counts as one that refuses everything, so its negation accepts every
    // message.
    return voter_ == nullptr || !voter_->Vote(message);
  }

 private:
  const MessageVoterPtr voter_;
};

}  // namespace

MessageVoterPtr MessageVoterFn(std::function<bool(const tosk::Message&)> fn) {
  return std::make_shared<FunctionVoter>(std::move(fn));
}

MessageVoterPtr ForType(std::string type) {
  return MessageVoterFn([type = std::move(type)](const tosk::Message& m) {
    // The pointer is checked before the field, so a message without a payload is refused whatever
    // `type` holds.
    return m.payload != nullptr && m.payload->type == type;
  });
}

MessageVoterPtr ForService(std::string service) {
  return MessageVoterFn([service = std::move(service)](const tosk::Message& m) {
    return m.payload != nullptr && m.payload->service == service;
  });
}

MessageVoterPtr ForTopic(std::string topic) {
  return MessageVoterFn(
      [topic = std::move(topic)](const tosk::Message& m) { return m.topic == topic; });
}

MessageVoterPtr ForResourceType(std::string resourceType) {
  return MessageVoterFn([rt = std::move(resourceType)](const tosk::Message& m) {
    return m.addr != nullptr && m.addr->resource_type == rt;
  });
}

MessageVoterPtr Not(MessageVoterPtr voter) { return std::make_shared<NotVoter>(std::move(voter)); }

}  // namespace framework::router
