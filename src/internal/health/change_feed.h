// ChangeFeed: publishes status changes as "evt.device_status.change_report"
// on the service's event topic, gathered so that a storm of changes makes a
// few messages, not one per thing.
//
// Each message's value is {"changes":[<entry>, ...]}, the entries as given
// (JSON objects, see book.h), in the order they were submitted. The entries
// of one Submit always go out in one message. After `gap` without a
// message, a Submit publishes at once, on the caller's thread; entries
// submitted within `gap` of a message are gathered and published together
// when `gap` has passed since that message, by the feed's worker
// (tosk/utils/workers.h, named "change-feed"). The worker runs only
// while entries wait: it is started by the first entries that have to wait
// and ends a second after the last batch it sent, so a quiet feed holds no
// thread. At most
// `max_pending` entries wait; beyond that the oldest are dropped, counted
// and logged at warning level as "health: too many status changes waiting,
// dropping the oldest" with the field "dropped" (at most once a minute).
//
// A failed publication is logged at error level as "health: failed to
// publish status changes" with the error and the number of entries; the
// entries are not retried (the history keeps every change).
//
// Thread safety: Submit may be called from any thread. Start and Stop are
// for the owner (the application's start and stop); Stop publishes what
// waits and joins the feed's worker. The bus must outlive the feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/root/app.h"
#include "tosk/bus.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/workers.h"

namespace vardel::health {

inline constexpr const char* kChangeReportType = "evt.device_status.change_report";
inline constexpr const char* kChangeReportTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";

struct ChangeFeedOptions {
  std::chrono::milliseconds gap{250};
  size_t max_pending = 10'000;
};

class ChangeFeed final : public framework::root::Service {
 public:
  explicit ChangeFeed(tosk::Bus& bus, ChangeFeedOptions options = {});
  ~ChangeFeed() override;
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Lets the worker send what waits (started when there is something to
  // send; once; never fails).
  tosk::Status Start() override;
  // Publishes what waits and ends the worker. Never fails.
  tosk::Status Stop() override;

  // Publishes or gathers `entries` (each a JSON object); nothing for none.
  // Before Start and after Stop, entries wait and are published by the
  // next Start.
  void Submit(std::vector<std::string> entries);

  // Messages published, and entries dropped, since construction.
  uint64_t Published() const;
  uint64_t Dropped() const;

 private:
  using Batch = std::vector<std::string>;
  using Workers = tosk::Workers<Batch>;

  // The worker's Take: waits until what is pending is due (`gap` after the
  // last message) and takes it; empty on stop, or when nothing came within
  // `bound`.
  std::optional<Batch> NextBatch(std::stop_token stop, Workers::Bound bound);
  void Publish(const std::vector<std::string>& entries);

  tosk::Bus& bus_;
  const ChangeFeedOptions options_;

  mutable tosk::Mutex mu_;
  tosk::CondVar cv_;
  std::vector<std::string> pending_ VARDEL_GUARDED_BY(mu_);
  // Steady time of the last message; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_sent_ VARDEL_GUARDED_BY(mu_);
  bool running_ VARDEL_GUARDED_BY(mu_) = false;
  uint64_t published_ VARDEL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ VARDEL_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_log_ VARDEL_GUARDED_BY(mu_);
  Workers worker_;  // last: stopped before the rest goes
};

// The message of a change report holding `entries`.
tosk::ToskMessage NewChangeReport(const std::vector<std::string>& entries);

}  // namespace vardel::health
