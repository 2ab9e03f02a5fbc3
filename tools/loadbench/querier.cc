/*
 * Sends status requests over one MosqClient and matches the answers on the querier's reply topic
 * by their "corid" text. The OnMessage callback installed in Connect is the only place answers are
 * taken. It first checks the AskUntil requests held in outstanding_, filling late_, and otherwise
 * the single pending Ask through match_, answered_, arrived_ and payload_. Ask and AskUntil set
 * that state before publishing, then run the client until the callback flags an answer or time
 * runs out. CountMember and CountThings count text patterns in a report without a JSON reader.
 */
#include "tools/loadbench/querier.h"

#include <thread>

#include "tosk/message.h"

namespace loadbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

tosk::Result<std::unique_ptr<Querier>> Querier::Connect(const std::string& host, int port,
                                                        const std::string& name, int qos) {
  std::unique_ptr<Querier> q(new Querier());
  q->qos_ = qos;
  q->reply_topic_ = "pt:j1/mt:rsp/rt:app/rn:" + name + "/ad:1";
  auto c = MosqClient::Connect(host, port, name, 5s);
  if (!c) return tosk::Fail(c.error());
  q->client_ = std::move(*c);
  Querier* self = q.get();
  // The callback holds a raw pointer to the Querier, which owns the client the callback is
  // installed on.
  q->client_->OnMessage([self](std::string_view topic, std::string_view payload) {
    if (topic != self->reply_topic_) return;
    // outstanding_ is empty outside AskUntil, which clears it on return, so Ask answers fall
    // through to the checks below.
    for (const auto& o : self->outstanding_) {
      if (payload.rfind(o.match) != std::string_view::npos) {
        self->late_.push_back(
            Answer{std::chrono::duration<double, std::milli>(Clock::now() - o.sent).count(),
                   std::string(payload)});
        return;
      }
    }
    // Once answered_ is set, a duplicate answer cannot overwrite arrived_. An empty match_ means
    // no Ask is waiting.
    if (self->answered_ || self->match_.empty()) return;
    // "corid" follows the value: search from the end.
    if (payload.rfind(self->match_) == std::string_view::npos) return;
    self->arrived_ = Clock::now();
    self->answered_ = true;
    // The payload is copied only when the caller wants it, so timed requests do not copy large
    // reports.
    if (self->keep_) self->payload_.assign(payload);
  });
  if (auto s = q->client_->Subscribe(q->reply_topic_, qos, 5s); !s) return tosk::Fail(s.error());
  return q;
}

std::string Querier::NewRequest(std::string* uid) const {
  auto m = tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
  m.response_to_topic = reply_topic_;
  m.source = "loadbench";
  *uid = m.uid;
  auto text = m.SerializeToJson();
  // A serialization failure yields an empty request string, which Ask still publishes.
  return text ? *text : std::string();
}

std::optional<Answer> Querier::Ask(const std::string& topic, std::chrono::milliseconds timeout,
                                   bool keep_payload) {
  std::string uid;
  const std::string request = NewRequest(&uid);
  // match_ is still empty here, so answers to earlier requests that are taken in now are dropped
  // rather than taken as this request's answer.
  client_->Poll();  // take in what is waiting (late answers) before the clock starts
  match_ = "\"corid\":\"" + uid + "\"";
  answered_ = false;
  keep_ = keep_payload;
  payload_.clear();
  const auto t0 = Clock::now();
  if (!client_->Publish(topic, request, qos_)) {
    match_.clear();
    return std::nullopt;
  }
  const bool got = client_->RunUntil([this] { return answered_; }, timeout);
  // Cleared on success and on timeout alike, so an answer arriving later is ignored.
  match_.clear();
  if (!got) return std::nullopt;
  Answer a;
  a.ms = std::chrono::duration<double, std::milli>(arrived_ - t0).count();
  a.payload = std::move(payload_);
  return a;
}

RoundTrips Querier::Measure(const std::string& topic, int warmup, int count,
                            std::chrono::milliseconds budget, std::chrono::milliseconds timeout) {
  // Warm-up results are discarded, but each may still take up to timeout.
  for (int i = 0; i < warmup; ++i) (void)Ask(topic, timeout);
  RoundTrips r;
  const auto until = Clock::now() + budget;
  // The budget is checked only before a request, so the series can overrun it by up to one
  // timeout: a 1000 ms budget with a 500 ms timeout can take about 1500 ms.
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    ++r.asked;
    if (auto a = Ask(topic, timeout)) r.ms.push_back(a->ms);
  }
  return r;
}

std::optional<Answer> Querier::AskUntil(const std::string& topic,
                                        const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds bound,
                                        const std::function<bool()>& alive,
                                        std::chrono::milliseconds interval,
                                        std::chrono::milliseconds busy_interval) {
  const auto until = Clock::now() + bound;
  outstanding_.clear();
  late_.clear();
  std::optional<Answer> accepted;
  auto wait = interval;
  while (!accepted && Clock::now() < until && alive()) {
    std::string uid;
    const std::string request = NewRequest(&uid);
    // Past 256 held requests the oldest is dropped, and an answer to it is no longer recognized.
    if (outstanding_.size() >= kOutstanding) outstanding_.erase(outstanding_.begin());
    outstanding_.push_back(Outstanding{"\"corid\":\"" + uid + "\"", Clock::now()});
    (void)client_->Publish(topic, request, qos_);
    // The publication's result is ignored; the next pass sends a new request anyway.
    client_->RunUntil([this] { return !late_.empty(); }, wait);
    for (auto& a : late_) {
      if (done(a.payload)) {
        accepted = std::move(a);
        break;
      }
      // Any answer that fails done switches to busy_interval for the rest of the call. Answers
      // after an accepted one in late_ are discarded.
      wait = busy_interval;
    }
    late_.clear();
  }
  outstanding_.clear();
  late_.clear();
  return accepted;
}

std::size_t CountMember(std::string_view text, std::string_view key, std::string_view value) {
  std::string pattern;
  // Example: key "state" and value "on" give the pattern "state":"on" with its quotes; matches
  // must be exact, with no blanks around the colon.
  pattern.append("\"").append(key).append("\":\"").append(value).append("\"");
  std::size_t n = 0;
  for (auto at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    ++n;
  }
  return n;
}

std::size_t CountThings(std::string_view report) {
  std::size_t n = 0;
  for (auto at = report.find("\"thing_id\":"); at != std::string_view::npos;
       at = report.find("\"thing_id\":", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace loadbench
