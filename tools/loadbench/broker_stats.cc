/*
 * Reads the private broker's dropped-message count from its $SYS statistics on a client of its
 * own. The handler counts each uptime message as one statistics round and keeps the latest dropped
 * count; DroppedNow first drains rounds already delivered, then waits for one newer than the call.
 */
#include "tools/loadbench/broker_stats.h"

#include <cstdlib>

namespace loadbench {

using namespace std::chrono_literals;

tosk::Result<std::unique_ptr<BrokerStats>> BrokerStats::Connect(const std::string& host, int port) {
  std::unique_ptr<BrokerStats> b(new BrokerStats());
  auto c = MosqClient::Connect(host, port, "vardel-loadbench-stats", 5s);
  if (!c) return tosk::Fail(c.error());
  b->client_ = std::move(*c);
  BrokerStats* self = b.get();
  b->client_->OnMessage([self](std::string_view topic, std::string_view payload) {
    if (topic == "$SYS/broker/uptime") {
      ++self->rounds_;
    } else if (topic == "$SYS/broker/publish/messages/dropped") {
      // A payload that is not a number reads as 0.
      self->dropped_ = std::strtoll(std::string(payload).c_str(), nullptr, 10);
    }
  });
  for (const char* t : {"$SYS/broker/publish/messages/dropped", "$SYS/broker/uptime"}) {
    if (auto s = b->client_->Subscribe(t, 0, 5s); !s) return tosk::Fail(s.error());
  }
  return b;
}

std::optional<std::int64_t> BrokerStats::DroppedNow(std::chrono::milliseconds bound) {
  // Take in the rounds already sent (they may predate the call).
  for (int i = 0; i < 100; ++i) {
    const auto before = rounds_;
    client_->RunUntil([] { return false; }, 1ms);
    if (rounds_ == before) break;
  }
  const auto seen = rounds_;
  if (!client_->RunUntil([&] { return rounds_ > seen; }, bound)) return std::nullopt;
  // The dropped count of that round comes before or right after its uptime.
  client_->RunUntil([] { return false; }, 20ms);
  return dropped_;
}

}  // namespace loadbench
