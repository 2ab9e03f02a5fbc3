/*
 * Offer sends each message straight to every interested channel with TrySend and queues a Pending
 * for the channels that refused it. A single Workers thread takes queued Pending messages through
 * Take and delivers them in Dispatch, waiting on each channel. backlog_ counts messages queued or
 * being dispatched; while it is nonzero Offer skips the direct path and queues every message, so
 * no message overtakes one already waiting. life_mu_ serialises Start and Stop, and
 * subscribers_mu_ is held for a whole delivery pass, so Register and Unregister wait for it.
 */
#include "tosk/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tosk/log.h"
#include "tosk/utils/panic.h"

namespace tosk {
namespace {

// Seconds as the log lines print them: 10 for ten seconds, 0.05 for 50 ms.
std::string Seconds(std::chrono::milliseconds d) {
  // duration<double> turns milliseconds into seconds: 50 ms prints as 0.05 and 10000 ms as 10.
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

}  // namespace

// The worker calls Take and Dispatch on this object; worker_ is declared last, so it is destroyed
// before the members those callbacks use.
Fanout::Fanout(FanoutOptions options)
    : opts_(std::move(options)),
      queue_(opts_.queue_capacity),
      worker_(
          DispatchWorker::Options{
              .name = "mqtt-fanout", .max = 1, .keep = 0, .linger = opts_.worker_linger},
          [this](std::stop_token st, DispatchWorker::Bound bound) { return Take(st, bound); },
          [this](Pending& p) { Dispatch(p); }) {}

Fanout::~Fanout() { Stop(); }

void Fanout::Register(const std::string& name, MessageCh ch, FilterFunc filter) {
  MutexLock lk(subscribers_mu_);
  subscribers_[name] = Subscriber{.ch = std::move(ch), .filter = std::move(filter)};
}

void Fanout::Unregister(const std::string& name) {
  MutexLock lk(subscribers_mu_);
  subscribers_.erase(name);
}

std::vector<std::string> Fanout::Channels() const {
  MutexLock lk(subscribers_mu_);
  std::vector<std::string> names;
  for (const auto& [name, sub] : subscribers_) names.push_back(name);
  return names;
}

MessageCh Fanout::Channel(const std::string& name) const {
  MutexLock lk(subscribers_mu_);
  auto it = subscribers_.find(name);
  return it == subscribers_.end() ? nullptr : it->second.ch;
}

bool Fanout::IsInterested(const Subscriber& sub, const Message& msg) {
  if (!sub.filter) return true;
  bool interested = false;
  // A filter that throws is caught by RunGuarded, so interested stays false and the channel is
  // skipped.
  RunGuarded([&] { interested = sub.filter(msg.topic, *msg.addr, msg.payload.get()); },
             [](const std::string& what, const std::string& stack) {
               log::Error("<MqttAd> Filter CRASHED with error :" + what, {log::F("stack", stack)});
             });
  return interested;
}

void Fanout::Offer(Message msg) {
  Pending p{.msg = std::move(msg), .only = {}};
  // With nothing queued or in dispatch, a direct send cannot overtake an earlier message.
  if (backlog_.load() == 0) {
    // Straight to the channels; only those that are full get it through the queue.
    MutexLock lk(subscribers_mu_);
    for (const auto& [name, sub] : subscribers_) {
      if (!IsInterested(sub, p.msg)) continue;
      // A full channel is named in only; the channels that took the message are not offered it
      // again.
      if (!sub.ch->TrySend(p.msg)) p.only.push_back(name);
    }
    if (p.only.empty()) return;
  }
  // Counted before the send so the queued message is covered; undone when the queue is full and
  // the message is dropped.
  ++backlog_;
  if (!queue_.TrySend(std::move(p))) {
    --backlog_;
    log::Warn("<MqttAd> Main message queue is full");
    return;
  }
  worker_.Wake();
}

void Fanout::Deliver(const Message& msg) { DeliverWaiting(Pending{.msg = msg, .only = {}}); }

void Fanout::DeliverWaiting(const Pending& p) {
  const Message& m = p.msg;
  MutexLock lk(subscribers_mu_);
  for (const auto& [name, sub] : subscribers_) {
    // With no names the filters decide; with names, only those channels get it, and their filters
    // are not run again since they passed in Offer.
    if (p.only.empty()) {
      if (!IsInterested(sub, m)) continue;
    } else if (std::find(p.only.begin(), p.only.end(), name) == p.only.end()) {
      continue;
    }
    // A timed-out send loses the message for that channel only; the loop goes on to the rest.
    if (!sub.ch->SendFor(m, opts_.channel_wait)) {
      log::Info("<MqttAd> Channel is not read for " + Seconds(opts_.channel_wait),
                {log::F("channel", name), log::F("topic", m.topic)});
    }
  }
}

std::optional<Fanout::Pending> Fanout::Take(std::stop_token st, DispatchWorker::Bound bound) {
  std::optional<Pending> p = bound ? queue_.RecvFor(*bound, st) : queue_.Recv(st);
  // A message received as stop is requested is dropped, not dispatched.
  if (st.stop_requested()) return std::nullopt;
  return p;
}

void Fanout::Dispatch(Pending& p) {
  // The mark lasts for the whole delivery, so BusySince reports when it began.
  BusyBoard::Mark busy = busy_.Enter();
  RunGuarded([&] { DeliverWaiting(p); },
             [](const std::string& what, const std::string& stack) {
               log::Error("<MqttAd> onMessage CRASHED with error :" + what,
                          {log::F("stack", stack)});
             });
  // Decremented even when delivery threw, so Offer returns to the direct path once the last queued
  // message is done.
  --backlog_;
}

void Fanout::Start() {
  MutexLock life(life_mu_);
  if (started_) return;
  started_ = true;
  worker_.Start();
  // Messages offered before Start are waiting, so the worker is woken for them now.
  if (queue_.Size() > 0) worker_.Wake();
}

void Fanout::Stop() {
  MutexLock life(life_mu_);
  if (!started_) return;
  started_ = false;
  worker_.Stop();
  // Drained messages never reach Dispatch, so backlog_ is reset here rather than counted down.
  while (queue_.TryRecv()) {
  }
  backlog_ = 0;
}

std::size_t Fanout::Queued() const { return queue_.Size(); }

std::optional<std::chrono::steady_clock::time_point> Fanout::BusySince() const {
  return busy_.OldestSince();
}

}  // namespace tosk
