// Publisher: the benchmark's load generator. It publishes a prepared series
// of messages at QoS 1 at a set rate and reports the rate it reached, timed
// from the first publication to the broker's acknowledgement of the last.
//
// One MosqClient (TCP_NODELAY, no network thread) with an in-flight window
// of 64 messages, so that the rate is paced by the clock and not by round
// trips while the client's own bookkeeping (linear in the messages it holds)
// stays small; messages due in the same millisecond go out together. When
// the broker does not acknowledge fast enough, the publisher falls behind
// its aim, which the achieved rate shows. Waits are bounded:
// a series whose acknowledgements are not all in within the bound is
// reported incomplete.
//
// Thread safety: none; one thread drives a publisher.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/loadbench/mosq_client.h"
#include "tosk/error.h"

namespace loadbench {

struct Publication {
  std::string topic;
  std::string payload;
};

struct PublishResult {
  double achieved_rate = 0;  // messages a second
  std::int64_t acknowledged = 0;
  double seconds = 0;
  bool complete = false;  // every message acknowledged in time
};

class Publisher {
 public:
  static tosk::Result<std::unique_ptr<Publisher>> Connect(const std::string& host, int port,
                                                          const std::string& client_id);
  // Publishes `messages` at `rate` a second; waits up to `bound` beyond the
  // series' planned length for the acknowledgements.
  PublishResult Run(const std::vector<Publication>& messages, double rate,
                    std::chrono::milliseconds bound);

 private:
  Publisher() = default;
  std::unique_ptr<MosqClient> client_;
  std::int64_t published_ = 0;  // over every series
};

}  // namespace loadbench
