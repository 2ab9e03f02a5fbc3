// ServiceClient: vardelctl's connection to the service over the broker.
//
// Connect starts an MQTT transport (one connection attempt, bounded by the
// time-out) and subscribes the client's own response topic
// pt:j1/mt:rsp/rt:app/rn:vardelctl/ad:<suffix>. Command publishes a command
// (service "vardel") on the service's command topic
// pt:j1/mt:cmd/rt:app/rn:vardel/ad:1 with "resp_to" the response topic and
// waits up to the time-out for the message answering it (its "corid" is the
// command's "uid"); other messages are passed over. Discover sends
// "cmd.discovery.request" on pt:j1/mt:cmd/rt:discovery the same way and takes
// the service's own report among those of every other service that answers.
//
// Send and Await split Command in two, so that several commands can be
// answered at once (the status command asks for the history beside the
// report): an answer to a command sent and not yet awaited that arrives
// while another is awaited is kept for its own Await.
//
// Listen subscribes a topic of the service's events; NextEvent hands out
// every message received there, whether it decodes or not.
//
// The answers are read from a channel of the client on the transport rather
// than through tosk::SyncClient, so that a wait ends at once on a stop
// request (--watch ends on Ctrl-C) and so that a discovery can pass over the
// reports of other services, which answer the same request.
//
// Errors, by kind (recognisable with Error::Is):
//   kErrNoAnswer        no answer within the time-out; the broker could not
//                       be reached, refused the connection or the response
//                       topic could not be subscribed
//   kErrRefused         the service answered with an error report
//                       ("evt.error.report"); the error's text is the
//                       report's "msg" property (its value when none)
//   kErrInterrupted     a stop was requested while waiting ("interrupted")
//   no kind             the command could not be published
//
// Ownership: the client owns its transport; the transport is stopped when
// the client is destroyed.
// Thread safety: one request at a time (one thread uses a client).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vardelctl/connection.h"
#include "tosk/bus.h"
#include "tosk/error.h"
#include "tosk/message.h"

namespace vardelctl {

inline constexpr tosk::ErrorKind kErrNoAnswer{"no answer"};
inline constexpr tosk::ErrorKind kErrRefused{"refused"};
inline constexpr tosk::ErrorKind kErrInterrupted{"interrupted"};

inline constexpr const char* kServiceCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
inline constexpr const char* kServiceName = "vardel";

// True for the service's own discovery report ("evt.discovery.report" whose
// value names resource "vardel"), false for those of other services.
bool IsServiceDiscoveryReport(const tosk::ToskMessage& message);

// A command sent and not awaited yet.
struct SentCommand {
  std::string uid;
  std::string type;
  // When the time-out ends, counted from the sending.
  std::chrono::steady_clock::time_point deadline;
};

class ServiceClient {
 public:
  // Connects and subscribes the response topic, each bounded by `timeout`.
  // Errors: ErrNoAnswer wrapped with "cannot reach the broker at <uri>: "
  // (or "cannot subscribe to <topic>: ") and the transport's reason;
  // ErrInterrupted.
  static tosk::Result<std::unique_ptr<ServiceClient>> Connect(const ConnectionSettings& settings,
                                                              std::chrono::milliseconds timeout,
                                                              const std::string& topic_suffix,
                                                              std::stop_token stop);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Sends `command` (its "serv", "resp_to" and "uid" are set here) and
  // returns the answer of type `answer_type`. Errors: see above; ErrNoAnswer
  // is wrapped with "vardel did not answer <type> within <time-out>".
  tosk::Result<tosk::ToskMessage> Command(tosk::ToskMessage command, std::string_view answer_type,
                                          std::stop_token stop);

  // Command in two steps: Send publishes `command` as Command does (error:
  // "cannot send <type>: <reason>", no kind); Await waits for its answer of
  // type `answer_type` until the command's deadline or `until`, whichever
  // comes first. Errors of Await as for Command (the ErrNoAnswer text names
  // the whole time-out). Each sent command is awaited at most once; one that
  // will not be awaited is forgotten (Forget), so that its answer is not kept.
  tosk::Result<SentCommand> Send(tosk::ToskMessage command);
  tosk::Result<tosk::ToskMessage> Await(
      const SentCommand& sent, std::string_view answer_type, std::stop_token stop,
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  void Forget(const SentCommand& sent);

  // The service's discovery report. Errors as for Command.
  tosk::Result<tosk::ToskMessage> Discover(std::stop_token stop);

  // Subscribes `topic` (bounded by the time-out) and hands every message
  // received on it to NextEvent, up to 256 waiting. Call once. Error:
  // ErrNoAnswer wrapped with "cannot subscribe to <topic>: ".
  tosk::Status Listen(const std::string& topic);
  // The next message received on the listened topic, waiting up to `bound`;
  // none when nothing came or on a stop. Its payload is null when it did not
  // decode.
  std::optional<tosk::Message> NextEvent(std::chrono::milliseconds bound, std::stop_token stop);

 private:
  ServiceClient(std::unique_ptr<tosk::Bus> transport, std::string response_topic,
                std::chrono::milliseconds timeout);
  // Publishes `request` on `topic` with "resp_to" the response topic.
  tosk::Result<SentCommand> Publish(const std::string& topic, tosk::ToskMessage request);
  // Waits until `deadline` for the first message on the response topic
  // answering `sent` for which `is_answer` holds; an error report answering
  // it counts when `error_reports` is set.
  template <typename Pred>
  tosk::Result<tosk::ToskMessage> Wait(const SentCommand& sent, Pred is_answer, bool error_reports,
                                       std::stop_token stop,
                                       std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<tosk::Bus> transport_;
  std::string response_topic_;
  std::chrono::milliseconds timeout_;
  tosk::MessageCh answers_;
  tosk::MessageCh events_;
  // Commands sent and not awaited yet, and answers to them that came while
  // another command was awaited (at most kKeptAnswers).
  std::set<std::string> outstanding_;
  std::vector<tosk::Message> kept_;
};

}  // namespace vardelctl
