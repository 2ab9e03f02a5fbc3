// Querier: the benchmark's status-query client. It asks for the device status
// report ("cmd.device_status.get_report", the request the service answers
// with its "evt.device_status.report") one request at a time and times each
// round trip from the publication to the arrival of the whole answer.
//
// Each querier is one MosqClient (TCP_NODELAY, no network thread: the
// arrival is timed inside the loop that reads it) subscribed to its own
// reply topic with its QoS, and publishes its requests with that QoS. A
// request has a fresh uid; an answer is the message on the reply topic whose
// "corid" is that uid (a late answer of an earlier request is ignored).
// Requests are encoded before the clock starts.
//
// Every wait is bounded: an unanswered request counts as such and the next
// one is sent.
//
// Thread safety: none; one thread drives a querier.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/loadbench/mosq_client.h"
#include "tosk/error.h"

namespace loadbench {

struct Answer {
  double ms = 0;        // the round trip
  std::string payload;  // the answer's text, when kept
};

// Round trips of a series of requests, in milliseconds.
struct RoundTrips {
  std::vector<double> ms;  // answered ones
  int asked = 0;
};

class Querier {
 public:
  // Connects as `name` and subscribes to "pt:j1/mt:rsp/rt:app/rn:<name>/ad:1"
  // with `qos` (0 or 1).
  static tosk::Result<std::unique_ptr<Querier>> Connect(const std::string& host, int port,
                                                        const std::string& name, int qos);

  int Qos() const { return qos_; }
  MosqClient& Client() { return *client_; }

  // One request to `topic`; none when no answer came within `timeout`.
  std::optional<Answer> Ask(const std::string& topic, std::chrono::milliseconds timeout,
                            bool keep_payload = false);

  // `warmup` untimed requests, then up to `count` timed ones, ending early
  // once `budget` is spent (a slow peer still gives a few samples).
  RoundTrips Measure(const std::string& topic, int warmup, int count,
                     std::chrono::milliseconds budget, std::chrono::milliseconds timeout);

  // Asks every `interval` until an answer satisfies `done`, or `bound`
  // passes, or `alive()` turns false; answers to any of the requests still
  // count when they come late (a slow start is not missed). After an answer
  // that does not satisfy `done`, asks every `busy_interval` only, so that the
  // asking does not hold up the peer. The accepted answer, its round trip
  // taken from the request it answers, or none.
  std::optional<Answer> AskUntil(
      const std::string& topic, const std::function<bool(const std::string&)>& done,
      std::chrono::milliseconds bound, const std::function<bool()>& alive,
      std::chrono::milliseconds interval = std::chrono::milliseconds(5),
      std::chrono::milliseconds busy_interval = std::chrono::milliseconds(20));

 private:
  Querier() = default;
  std::string NewRequest(std::string* uid) const;

  std::unique_ptr<MosqClient> client_;
  std::string reply_topic_;
  int qos_ = 0;
  // The pending request.
  std::string match_;  // "\"corid\":\"<uid>\""
  bool answered_ = false;
  bool keep_ = false;
  std::chrono::steady_clock::time_point arrived_;
  std::string payload_;
  // Requests of AskUntil that may still be answered (the oldest dropped past
  // kOutstanding), and the answers that came in.
  struct Outstanding {
    std::string match;
    std::chrono::steady_clock::time_point sent;
  };
  static constexpr std::size_t kOutstanding = 256;
  std::vector<Outstanding> outstanding_;
  std::vector<Answer> late_;
};

// The number of things in a status report's text.
std::size_t CountThings(std::string_view report);
// How many times `"<key>":"<value>"` occurs in `text`.
std::size_t CountMember(std::string_view text, std::string_view key, std::string_view value);

}  // namespace loadbench
