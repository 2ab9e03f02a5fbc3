// BrokerStats: the private broker's count of messages it dropped (queue or
// in-flight limits of a slow subscriber), read from the statistics it
// publishes every second ("$SYS/broker/publish/messages/dropped", sent when
// it changes, retained) on a MosqClient of its own.
//
// DroppedNow takes in what has arrived, waits for the broker's next
// statistics round ("$SYS/broker/uptime" comes every round), which was made
// after the call began, and returns the count then; none when no round came
// within the bound.
//
// Thread safety: none; one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/loadbench/mosq_client.h"
#include "tosk/error.h"

namespace loadbench {

class BrokerStats {
 public:
  static tosk::Result<std::unique_ptr<BrokerStats>> Connect(const std::string& host, int port);
  std::optional<std::int64_t> DroppedNow(
      std::chrono::milliseconds bound = std::chrono::milliseconds(2500));

 private:
  BrokerStats() = default;
  std::unique_ptr<MosqClient> client_;
  std::int64_t rounds_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace loadbench
