/*
 * Talks to the vardel service over an MQTT tosk::Bus. Connect starts the transport and subscribes
 * a per-invocation response topic whose decoded messages fill the answers_ channel. Publish stamps
 * each request with that topic and records its uid in outstanding_. Wait then reads answers until
 * one correlates with the awaited uid, parking answers for other outstanding commands in kept_ so
 * that their own Await finds them first. Events use a separate channel, fed once Listen registers
 * it and read by NextEvent.
 */
#include "tools/vardelctl/service_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "framework/discovery/route.h"
#include "framework/router/reply.h"
#include "tosk/mqtt_transport.h"

namespace vardelctl {
namespace {

using Clock = std::chrono::steady_clock;
// The names under which the two channels are registered on the transport; the destructor
// unregisters both.
constexpr const char* kChannel = "vardelctl";
constexpr const char* kEventChannel = "vardelctl-events";
// Caps how many early answers are held; further answers for outstanding commands are dropped, and
// their Await then runs to its deadline.
constexpr std::size_t kKeptAnswers = 16;

std::string Seconds(std::chrono::milliseconds d) {
  // Whole seconds print without a fraction, so 5000 ms gives "5s"; otherwise one decimal is shown,
  // so 2500 ms gives "2.5s".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{:.1f}s", static_cast<double>(d.count()) / 1000.0);
}

// The error report's text: its "msg" property, else its value.
std::string ReportText(const tosk::ToskMessage& report) {
  if (report.properties) {
    auto msg = report.properties->GetStringValue("msg");
    // An absent or empty "msg" falls back to the report's string value, and then to a fixed text.
    if (msg.present && !msg.value.empty()) return msg.value;
  }
  auto value = report.GetStringValue();
  return value ? *value : std::string("error report without a message");
}

}  // namespace

ServiceClient::ServiceClient(std::unique_ptr<tosk::Bus> transport, std::string response_topic,
                             std::chrono::milliseconds timeout)
    : transport_(std::move(transport)),
      response_topic_(std::move(response_topic)),
      timeout_(timeout),
      answers_(tosk::NewMessageCh(32)),
      events_(tosk::NewMessageCh(256)) {}

// Both channels are unregistered before the transport stops, the event channel even when Listen
// was never called.
ServiceClient::~ServiceClient() {
  transport_->UnregisterChannel(kChannel);
  transport_->UnregisterChannel(kEventChannel);
  transport_->Stop();
}

tosk::Result<std::unique_ptr<ServiceClient>> ServiceClient::Connect(
    const ConnectionSettings& settings, std::chrono::milliseconds timeout,
    const std::string& topic_suffix, std::stop_token stop) {
  tosk::MqttTransportOptions opts;
  opts.start_fail_retry_count = 2;  // one attempt
  // The connect time-out is the time-out rounded up to whole seconds, never below 1: 1500 ms gives
  // 2 s and 200 ms gives 1 s.
  opts.connect_timeout = std::chrono::seconds(std::max<long long>(
      1, static_cast<long long>(std::ceil(static_cast<double>(timeout.count()) / 1000.0))));
  opts.subscribe_timeout = timeout;
  opts.receive_ch_timeout = std::chrono::seconds(1);
  opts.max_reconnect_interval = std::chrono::seconds(5);
  opts.sleep = [](std::chrono::seconds) {};
  opts.default_source = "vardelctl";
  auto t = tosk::NewMqttTransport(settings.broker, settings.client_id, settings.username,
                                  settings.password, opts);
  const auto unreachable = [&](const tosk::Error& why) {
    return tosk::Fail(tosk::Error::Wrap(
        kErrNoAnswer, fmt::format("cannot reach the broker at {}: {}", settings.broker, why.What()),
        why));
  };
  if (!t) return unreachable(t.error());
  if (auto s = (*t)->Start(stop); !s) {
    // A start that fails after a stop request is reported as kErrInterrupted, which main treats as
    // a normal exit rather than an unreachable broker.
    if (stop.stop_requested()) return tosk::Fail(kErrInterrupted);
    return unreachable(s.error());
  }
  // main passes the process id as the suffix, so runs in separate processes listen on different
  // response topics.
  const std::string topic = "pt:j1/mt:rsp/rt:app/rn:vardelctl/ad:" + topic_suffix;
  std::unique_ptr<ServiceClient> c(new ServiceClient(std::move(*t), topic, timeout));
  c->transport_->RegisterChannel(
      kChannel, c->answers_,
      [topic](const std::string& received, const tosk::Address&, const tosk::ToskMessage* msg) {
        // Only decoded messages on the response topic reach answers_; ones whose payload did not
        // decode are filtered out here.
        return msg != nullptr && received == topic;
      });
  if (auto s = c->transport_->Subscribe(topic); !s) {
    return tosk::Fail(tosk::Error::Wrap(
        kErrNoAnswer, fmt::format("cannot subscribe to {}: {}", topic, s.error().What()),
        s.error()));
  }
  return c;
}

tosk::Result<SentCommand> ServiceClient::Publish(const std::string& topic,
                                                 tosk::ToskMessage request) {
  request.response_to_topic = response_topic_;
  // The deadline is fixed at sending, so time spent awaiting other commands first counts against
  // this one too.
  SentCommand sent{request.uid, request.type, Clock::now() + timeout_};
  if (auto s = transport_->PublishToTopic(topic, request); !s) {
    return tosk::Fail(tosk::Error::Wrapf(s.error(), "cannot send {}: ", request.type));
  }
  // The uid is recorded only after a successful publish, so a failed send leaves nothing
  // outstanding.
  outstanding_.insert(sent.uid);
  return sent;
}

template <typename Pred>
tosk::Result<tosk::ToskMessage> ServiceClient::Wait(const SentCommand& sent, Pred is_answer,
                                                    bool error_reports, std::stop_token stop,
                                                    Clock::time_point deadline) {
  // Once awaited, the command is no longer outstanding, so a later answer for it that arrives
  // during another Wait is dropped instead of kept.
  outstanding_.erase(sent.uid);
  // Answers kept for this command first, in their order.
  std::vector<tosk::Message> mine;
  // Kept answers for this uid are moved out and replayed before the channel is read, so an answer
  // that came during an earlier Await is still seen.
  std::erase_if(kept_, [&](tosk::Message& m) {
    if (m.payload->correlation_id != sent.uid) return false;
    mine.push_back(std::move(m));
    return true;
  });
  std::size_t next = 0;
  while (!stop.stop_requested()) {
    std::optional<tosk::Message> m;
    if (next < mine.size()) {
      m = std::move(mine[next++]);
    } else {
      const auto now = Clock::now();
      if (now >= deadline) break;
      // RecvFor yields nothing on a time-out or a stop; the loop then checks the stop again, and
      // on the next pass the deadline.
      m = answers_->RecvFor(deadline - now, stop);
    }
    if (!m || !m->payload) continue;
    if (m->payload->correlation_id != sent.uid) {
      // Answers are kept only for commands still outstanding and only while fewer than
      // kKeptAnswers are held; anything else is discarded.
      if (outstanding_.contains(m->payload->correlation_id) && kept_.size() < kKeptAnswers) {
        kept_.push_back(std::move(*m));
      }
      continue;
    }
    const tosk::ToskMessage& answer = *m->payload;
    // When error_reports is false, a correlated error report is tested with is_answer like any
    // other message.
    if (error_reports && answer.type == framework::router::kErrorReportType) {
      return tosk::Fail(tosk::Error(kErrRefused, ReportText(answer)));
    }
    // A correlated message of another type is passed over and the wait goes on.
    if (is_answer(answer)) return answer;
  }
  // A stop takes precedence over a time-out when both occurred.
  if (stop.stop_requested()) return tosk::Fail(kErrInterrupted);
  // The text names timeout_, not the time actually waited, which is shorter when Await was given
  // an earlier until.
  return tosk::Fail(tosk::Error::Format(kErrNoAnswer, "vardel did not answer {} within {}",
                                        sent.type, Seconds(timeout_)));
}

tosk::Result<SentCommand> ServiceClient::Send(tosk::ToskMessage command) {
  command.service = kServiceName;
  return Publish(kServiceCommandTopic, std::move(command));
}

tosk::Result<tosk::ToskMessage> ServiceClient::Await(const SentCommand& sent,
                                                     std::string_view answer_type,
                                                     std::stop_token stop,
                                                     std::optional<Clock::time_point> until) {
  return Wait(
      sent, [answer_type](const tosk::ToskMessage& m) { return m.type == answer_type; }, true, stop,
      until ? std::min(*until, sent.deadline) : sent.deadline);
}

void ServiceClient::Forget(const SentCommand& sent) {
  outstanding_.erase(sent.uid);
  // Dropping both the uid and any kept answers means later answers to this command are not kept
  // either.
  std::erase_if(kept_,
                [&](const tosk::Message& m) { return m.payload->correlation_id == sent.uid; });
}

tosk::Result<tosk::ToskMessage> ServiceClient::Command(tosk::ToskMessage command,
                                                       std::string_view answer_type,
                                                       std::stop_token stop) {
  auto sent = Send(std::move(command));
  if (!sent) return tosk::Fail(sent.error());
  // With no until, the command's full time-out applies.
  return Await(*sent, answer_type, stop);
}

bool IsServiceDiscoveryReport(const tosk::ToskMessage& m) {
  // The report names its resource first (framework/discovery/resource.h:
  // compact JSON).
  return m.type == framework::discovery::kDiscoveryReportType &&
         m.GetRawObjectValue().starts_with(R"({"resource_name":"vardel")");
}

tosk::Result<tosk::ToskMessage> ServiceClient::Discover(std::stop_token stop) {
  namespace fd = framework::discovery;
  auto request = tosk::NewNullMessage(fd::kDiscoveryRequestType, "system", {}, {}, nullptr);
  // Every service answers; error reports are theirs as well as ours.
  auto sent = Publish(fd::kDiscoveryTopic, std::move(request));
  if (!sent) return tosk::Fail(sent.error());
  return Wait(*sent, IsServiceDiscoveryReport, false, stop, sent->deadline);
}

tosk::Status ServiceClient::Listen(const std::string& topic) {
  // The channel is registered before the subscription. Unlike the answer channel's filter, this
  // one also lets undecoded messages through, which reach NextEvent with a null payload.
  transport_->RegisterChannel(kEventChannel, events_,
                              [topic](const std::string& received, const tosk::Address&,
                                      const tosk::ToskMessage*) { return received == topic; });
  if (auto s = transport_->Subscribe(topic); !s) {
    return tosk::Fail(tosk::Error::Wrap(
        kErrNoAnswer, fmt::format("cannot subscribe to {}: {}", topic, s.error().What()),
        s.error()));
  }
  return tosk::Ok();
}

std::optional<tosk::Message> ServiceClient::NextEvent(std::chrono::milliseconds bound,
                                                      std::stop_token stop) {
  return events_->RecvFor(bound, stop);
}

}  // namespace vardelctl
