/*
 * Builds change report messages and does ChangeFeed's batching. Submit publishes on the caller's
 * thread when the feed runs, gap has passed since the last message, and nothing waits; otherwise
 * it appends to pending_ and wakes the worker. NextBatch, the worker's take, waits until gap after
 * last_sent_ and then swaps out all of pending_; Publish sends one batch and counts it. mu_ guards
 * pending_, last_sent_, running_ and the counters, and the bus is never called under it. Stop
 * clears running_, joins the worker and publishes what remains on the stopping thread.
 */
#include "src/internal/health/change_feed.h"

#include <utility>

#include "src/internal/vardel/routing.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace vardel::health {

namespace {

// Limits only the drop warnings through last_drop_log_; dropped_ still counts every drop.
constexpr std::chrono::minutes kDropLogEvery{1};
// How long the worker stays after its last batch.
constexpr std::chrono::milliseconds kWorkerLinger = std::chrono::seconds(1);

}  // namespace

// 16 bytes cover the 12-character prefix and the 2-character suffix, and each entry adds its
// length plus one for a comma. Two entries of 10 bytes reserve 38 bytes for a 35-byte text.
tosk::ToskMessage NewChangeReport(const std::vector<std::string>& entries) {
  size_t size = 16;
  for (const std::string& e : entries) size += e.size() + 1;
  std::string value;
  value.reserve(size);
  value += R"({"changes":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) value += ',';
    value += entries[i];
  }
  value += "]}";
  return tosk::NewObjectMessage(kChangeReportType, std::string(kServiceName),
                                tosk::RawJson{std::move(value)}, std::nullopt, std::nullopt,
                                nullptr);
}

// One worker, named "change-feed", that lingers kWorkerLinger after its last batch. It takes
// batches with NextBatch and hands each one to Publish.
ChangeFeed::ChangeFeed(tosk::Bus& bus, ChangeFeedOptions options)
    : bus_(bus),
      options_(options),
      worker_(
          Workers::Options{.name = "change-feed", .max = 1, .keep = 0, .linger = kWorkerLinger},
          [this](std::stop_token stop, Workers::Bound bound) { return NextBatch(stop, bound); },
          [this](Batch& batch) { Publish(batch); }) {}

// Stopping here publishes what waits and joins the worker before the members it uses are
// destroyed.
ChangeFeed::~ChangeFeed() { Stop(); }

tosk::Status ChangeFeed::Start() {
  // The pool first: a Submit that sees running_ wakes it.
  worker_.Start();
  bool waiting = false;
  {
    tosk::MutexLock lock(mu_);
    if (running_) return tosk::Ok();
    running_ = true;
    // Entries submitted before Start only waited in pending_. Waking the worker sends them once
    // gap after last_sent_ has passed, at once if nothing was ever sent.
    waiting = !pending_.empty();
  }
  if (waiting) worker_.Wake();
  return tosk::Ok();
}

tosk::Status ChangeFeed::Stop() {
  {
    tosk::MutexLock lock(mu_);
    if (!running_) return tosk::Ok();
    running_ = false;
  }
  worker_.Stop();  // after the batch it may be sending
  std::vector<std::string> rest;
  {
    tosk::MutexLock lock(mu_);
    rest.swap(pending_);
    // Stamping last_sent_ holds the first batch after a later Start to gap after this one.
    if (!rest.empty()) last_sent_ = std::chrono::steady_clock::now();
  }
  if (!rest.empty()) Publish(rest);
  return tosk::Ok();
}

void ChangeFeed::Submit(std::vector<std::string> entries) {
  if (entries.empty()) return;
  bool wake = false;   // the entries wait for the worker, which runs
  bool queued = true;  // else sent now, on this thread
  {
    tosk::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = !last_sent_ || now - *last_sent_ >= options_.gap;
    // Queues when the feed is stopped, still inside gap, or already has entries waiting. The last
    // case keeps submission order, since publishing now would overtake the waiting entries.
    if (!running_ || !quiet || !pending_.empty()) {
      // A single Submit bigger than max_pending keeps only its newest entries: with 10,000 allowed
      // and 10,003 given, the first 3 are dropped.
      if (entries.size() > options_.max_pending) {
        dropped_ += entries.size() - options_.max_pending;
        entries.erase(
            entries.begin(),
            entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - options_.max_pending));
      }
      // Room is then made by dropping the oldest waiting entries: 9,998 waiting plus 5 new drops
      // the first 3 waiting.
      size_t over = pending_.size() + entries.size();
      over = over > options_.max_pending ? over - options_.max_pending : 0;
      if (over > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(over));
        dropped_ += over;
        if (!last_drop_log_ || now - *last_drop_log_ >= kDropLogEvery) {
          last_drop_log_ = now;
          tosk::log::Warn("health: too many status changes waiting, dropping the oldest",
                          {tosk::log::F("dropped", dropped_)});
        }
      }
      for (std::string& e : entries) pending_.push_back(std::move(e));
      // Signal reaches a NextBatch already blocked on an empty queue. wake follows running_, so
      // before Start the entries only wait.
      cv_.Signal();
      wake = running_;
    } else {
      // The send slot is claimed under the lock, so a concurrent Submit within gap queues instead
      // of publishing too.
      last_sent_ = now;
      queued = false;
    }
  }
  if (!queued) {
    Publish(entries);
  } else if (wake) {
    worker_.Wake();
  }
}

std::optional<ChangeFeed::Batch> ChangeFeed::NextBatch(std::stop_token stop, Workers::Bound bound) {
  using Clock = std::chrono::steady_clock;
  // With a bound, the worker gives up after that long without entries; with none it waits until
  // stopped.
  const Clock::time_point idle_end = bound ? Clock::now() + *bound : Clock::time_point::max();
  tosk::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    if (!pending_.empty()) {
      // The batch is due gap after the last message, or at once if nothing was ever sent.
      const Clock::time_point due = last_sent_ ? *last_sent_ + options_.gap : now;
      if (now >= due) {
        Batch batch;
        batch.swap(pending_);
        last_sent_ = now;
        return batch;
      }
      // Only a stop ends this wait early: what waits goes out at `due`.
      cv_.WaitUntil(mu_, stop, due, [] { return false; });
      continue;
    }
    const auto pending = [this]() VARDEL_REQUIRES(mu_) { return !pending_.empty(); };
    if (!bound) {
      cv_.Wait(mu_, stop, pending);
    } else if (now >= idle_end) {
      return std::nullopt;
    } else {
      cv_.WaitUntil(mu_, stop, idle_end, pending);
    }
  }
  return std::nullopt;
}

void ChangeFeed::Publish(const std::vector<std::string>& entries) {
  // Runs outside mu_. On failure the entries are lost and published_ is not counted.
  tosk::Status s = bus_.PublishToTopic(kChangeReportTopic, NewChangeReport(entries));
  if (!s) {
    tosk::log::Error("health: failed to publish status changes",
                     {tosk::log::Err(s.error()), tosk::log::F("entries", entries.size())});
    return;
  }
  tosk::MutexLock lock(mu_);
  ++published_;
}

uint64_t ChangeFeed::Published() const {
  tosk::MutexLock lock(mu_);
  return published_;
}

uint64_t ChangeFeed::Dropped() const {
  tosk::MutexLock lock(mu_);
  return dropped_;
}

}  // namespace vardel::health
