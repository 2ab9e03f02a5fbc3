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
constexpr const char* kChannel = "vardelctl";

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{:.1f}s", static_cast<double>(d.count()) / 1000.0);
}

// The error report's text: its "msg" property, else its value.
std::string ReportText(const tosk::ToskMessage& report) {
  if (report.properties) {
    auto msg = report.properties->GetStringValue("msg");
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
      answers_(tosk::NewMessageCh(32)) {}

ServiceClient::~ServiceClient() {
  transport_->UnregisterChannel(kChannel);
  transport_->Stop();
}

tosk::Result<std::unique_ptr<ServiceClient>> ServiceClient::Connect(
    const ConnectionSettings& settings, std::chrono::milliseconds timeout,
    const std::string& topic_suffix, std::stop_token stop) {
  tosk::MqttTransportOptions opts;
  opts.start_fail_retry_count = 2;  // one attempt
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
    if (stop.stop_requested()) return tosk::Fail(kErrInterrupted);
    return unreachable(s.error());
  }
  const std::string topic = "pt:j1/mt:rsp/rt:app/rn:vardelctl/ad:" + topic_suffix;
  std::unique_ptr<ServiceClient> c(new ServiceClient(std::move(*t), topic, timeout));
  c->transport_->RegisterChannel(
      kChannel, c->answers_,
      [topic](const std::string& received, const tosk::Address&, const tosk::ToskMessage* msg) {
        return msg != nullptr && received == topic;
      });
  if (auto s = c->transport_->Subscribe(topic); !s) {
    return tosk::Fail(tosk::Error::Wrap(
        kErrNoAnswer, fmt::format("cannot subscribe to {}: {}", topic, s.error().What()),
        s.error()));
  }
  return c;
}

template <typename Pred>
tosk::Result<tosk::ToskMessage> ServiceClient::Exchange(const std::string& topic,
                                                        tosk::ToskMessage request, Pred is_answer,
                                                        bool error_reports, std::stop_token stop) {
  request.response_to_topic = response_topic_;
  const auto deadline = Clock::now() + timeout_;
  if (auto s = transport_->PublishToTopic(topic, request); !s) {
    return tosk::Fail(tosk::Error::Wrapf(s.error(), "cannot send {}: ", request.type));
  }
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto m = answers_->RecvFor(deadline - now, stop);
    if (!m || !m->payload || m->payload->correlation_id != request.uid) continue;
    const tosk::ToskMessage& answer = *m->payload;
    if (error_reports && answer.type == framework::router::kErrorReportType) {
      return tosk::Fail(tosk::Error(kErrRefused, ReportText(answer)));
    }
    if (is_answer(answer)) return answer;
  }
  if (stop.stop_requested()) return tosk::Fail(kErrInterrupted);
  return tosk::Fail(tosk::Error::Format(kErrNoAnswer, "vardel did not answer {} within {}",
                                        request.type, Seconds(timeout_)));
}

tosk::Result<tosk::ToskMessage> ServiceClient::Command(tosk::ToskMessage command,
                                                       std::string_view answer_type,
                                                       std::stop_token stop) {
  command.service = kServiceName;
  return Exchange(
      kServiceCommandTopic, std::move(command),
      [answer_type](const tosk::ToskMessage& m) { return m.type == answer_type; }, true, stop);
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
  return Exchange(fd::kDiscoveryTopic, std::move(request), IsServiceDiscoveryReport, false, stop);
}

}  // namespace vardelctl
