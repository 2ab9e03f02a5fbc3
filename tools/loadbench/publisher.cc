/*
 * Drives one MosqClient through a clock-paced series of QoS 1 publications and measures how fast
 * the broker acknowledged them. Connect sets the client's send maximum to kWindow, and Run keeps
 * published_ minus the client's acknowledged count below that window. Run first waits out
 * acknowledgements owed from an earlier series. It then loops: publish every message due by the
 * clock, wait for an acknowledgement when the window is full, and otherwise serve the socket until
 * the next message is due. The track lambda stamps the time of each change in the acknowledged
 * count; the last stamp ends the timed span.
 */
#include "tools/loadbench/publisher.h"

#include <algorithm>
#include <cmath>

namespace loadbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used both as the client's send maximum and as the loop's limit on unacknowledged messages.
constexpr int kWindow = 64;

tosk::Result<std::unique_ptr<Publisher>> Publisher::Connect(const std::string& host, int port,
                                                            const std::string& client_id) {
  std::unique_ptr<Publisher> p(new Publisher());
  MosqOptions o;
  o.send_maximum = kWindow;
  auto c = MosqClient::Connect(host, port, client_id, 5s, o);
  if (!c) return tosk::Fail(c.error());
  p->client_ = std::move(*c);
  return p;
}

PublishResult Publisher::Run(const std::vector<Publication>& messages, double rate,
                             std::chrono::milliseconds bound) {
  PublishResult r;
  // An empty series or a non-positive rate returns the zeroed result, marked incomplete.
  if (messages.empty() || rate <= 0) return r;
  // Acknowledgements still due from an earlier series first.
  client_->RunUntil([this] { return client_->Acknowledged() >= published_; }, bound);
  const std::int64_t acked0 = client_->Acknowledged();
  // published_ is raised to at least the acknowledged count so the window difference starts at
  // zero or above.
  published_ = std::max(published_, acked0);
  const auto n = static_cast<std::int64_t>(messages.size());
  const auto planned = std::chrono::duration<double>(static_cast<double>(n) / rate);
  const auto t0 = Clock::now();
  // Example: 1000 messages at 500/s plan 2 s; with a 3 s bound, publishing and the final wait end
  // at most 5 s after t0.
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(planned) + bound;
  std::int64_t sent = 0;
  std::int64_t last_acked = acked0;
  auto last_ack = t0;
  auto track = [&] {
    if (client_->Acknowledged() != last_acked) {
      last_acked = client_->Acknowledged();
      last_ack = Clock::now();
    }
  };
  while (sent < n && Clock::now() < deadline) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Message 0 is due at t0. Example: 0.01 s in at 500/s gives 5 + 1 = 6 messages due, capped at
    // n.
    const auto due = std::min<std::int64_t>(n, static_cast<std::int64_t>(elapsed * rate) + 1);
    // At most kWindow unacknowledged: libmosquitto walks its list of them
    // for every publication and acknowledgement.
    for (; sent < due && published_ - client_->Acknowledged() < kWindow; ++sent, ++published_) {
      const auto& m = messages[static_cast<std::size_t>(sent)];
      // The break skips the increment, so a failed publication is not counted and is tried again
      // on a later pass.
      if (!client_->Publish(m.topic, m.payload, 1)) break;
    }
    track();
    // The window is full or a publication failed; after at most 100 ms, due is computed again.
    if (sent < due) {
      // The window is full: wait for an acknowledgement.
      const auto acked = client_->Acknowledged();
      client_->RunUntil([&] { return client_->Acknowledged() != acked; }, 100ms);
      continue;
    }
    // Until the next message is due, serve the socket (acknowledgements,
    // writes the socket could not take at once).
    const auto next = t0 + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(sent) / rate));
    // The timeout adds 1 ms so the wait reaches next even when the cast to milliseconds truncates.
    client_->RunUntil(
        [&] {
          track();
          return Clock::now() >= next;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) + 1ms);
  }
  const std::int64_t want = acked0 + sent;
  // Waits for every sent message's acknowledgement, but never past the deadline; the remaining
  // time is clamped at zero.
  client_->RunUntil(
      [&] {
        track();
        return client_->Acknowledged() >= want;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration(0))));
  track();
  // min keeps acknowledgements beyond this series' sent count out of the result.
  r.acknowledged = std::min(last_acked - acked0, sent);
  r.complete = sent == n && r.acknowledged >= n;
  // If no acknowledgement arrived, last_ack is still t0, seconds is 0 and achieved_rate stays 0.
  r.seconds = std::chrono::duration<double>(last_ack - t0).count();
  if (r.seconds > 0) r.achieved_rate = static_cast<double>(r.acknowledged) / r.seconds;
  return r;
}

}  // namespace loadbench
