// Fanout: hands received messages to the consumer queues ("channels")
// registered on a bus.
//
// Each channel is registered under a name with its interest (a FilterFunc,
// or none for every message). Offer, called on the bus's receiving thread,
// gives a message to every interested channel without waiting (one hand-off
// per message). When a channel is full, the message goes to a queue (of
// FanoutOptions::queue_capacity, 100 by default) for that channel, and every
// later message, for every channel, goes to the queue too until it has
// drained, so that each consumer sees messages in arrival order. A further
// message while the queue is full is dropped with the warning
// "<MqttAd> Main message queue is full".
//
// One dispatch worker (between Start and Stop) empties that queue, offering
// each message to its channels one after the other and waiting up to the
// channel wait (10 s by default) per channel; a channel that does not take
// the message in time misses it (info log "<MqttAd> Channel is not read for
// <seconds>", fields "channel" and "topic"). A consumer that does not read
// therefore holds up the others by up to the channel wait per message, but
// only once their own queues are full too. BusySince tells since when the
// worker has been on the message it is dispatching, for a liveness check.
// The worker (thread name "mqtt-fanout") runs only while the queue is in
// use: the first queued message starts it, on the offering thread, and it
// ends after the worker linger (5 s by default) without a queued message, so
// a fan-out whose channels keep up holds no thread (tosk/utils/workers.h).
// Should the thread fail to start (error log "mqtt-fanout: failed to start
// a worker"), the message stays queued and the next queued message tries
// again.
//
// A filter runs on the thread that offers or dispatches the message and must
// not block; one that throws counts as "not interested" (error log
// "<MqttAd> Filter CRASHED with error :<what>"). The log texts are the MQTT
// transport's, which this fan-out was part of.
//
// Thread safety: every method may be called from any thread. Registration
// waits while the worker dispatches a message (at most the channel wait per
// channel). Nothing is called back under a lock other than the filters and
// the channels' own sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tosk/bus.h"
#include "tosk/message.h"
#include "tosk/utils/busy.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/workers.h"

namespace tosk {

struct FanoutOptions {
  // How long the dispatch worker offers one message to one channel.
  std::chrono::milliseconds channel_wait = std::chrono::seconds(10);
  // Messages waiting for the dispatch worker.
  std::size_t queue_capacity = 100;
  // How long the dispatch worker waits for the next queued message before
  // it ends.
  std::chrono::milliseconds worker_linger = std::chrono::seconds(5);
};

class Fanout {
 public:
  explicit Fanout(FanoutOptions options = {});
  // Stops the worker if it runs.
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Delivers the messages `filter` admits (every message when it is empty)
  // to `ch` under `name`, replacing the queue and the filter of that name.
  void Register(const std::string& name, MessageCh ch, FilterFunc filter);
  // Removes the name; an unknown name does nothing. Once it returns, nothing
  // more is offered to its queue.
  void Unregister(const std::string& name);
  // The registered names, in order; for diagnostics.
  std::vector<std::string> Channels() const;
  // The channel registered as `name`, or null; for diagnostics and tests.
  MessageCh Channel(const std::string& name) const;

  // Offers `msg` (its addr must be set) to every interested channel without
  // waiting; what a full channel does not take goes to the queue as above.
  // Messages offered while the worker does not run stay queued until it
  // starts (or Stop drops them).
  void Offer(Message msg);
  // Offers `msg` to every interested channel, waiting up to the channel wait
  // for each: what the dispatch worker does with a queued message.
  void Deliver(const Message& msg);

  // Lets the dispatch worker run (started at once when messages are queued,
  // else by the next queued one); does nothing when started.
  void Start();
  // Ends the worker after the message it is dispatching and drops the
  // queued messages. Does nothing when not started.
  void Stop();

  // Messages in the queue; for diagnostics and tests.
  std::size_t Queued() const;
  // Since when the worker has been offering the queued message it is on to
  // the channels; nothing while it waits for one (or does not run). Never
  // blocks.
  std::optional<std::chrono::steady_clock::time_point> BusySince() const;

 private:
  struct Subscriber {
    MessageCh ch;
    FilterFunc filter;
  };
  // A message waiting for the worker: for the named channels only (those
  // that were full when it arrived), or, with none named, for every
  // interested channel.
  struct Pending {
    Message msg;
    std::vector<std::string> only;
  };

  static bool IsInterested(const Subscriber& sub, const Message& msg);
  void DeliverWaiting(const Pending& p) VARDEL_EXCLUDES(subscribers_mu_);
  using DispatchWorker = Workers<Pending>;
  // The worker's Take (the next queued message; none on stop or after
  // `bound`) and Handle (its delivery).
  std::optional<Pending> Take(std::stop_token st, DispatchWorker::Bound bound);
  void Dispatch(Pending& p);

  const FanoutOptions opts_;

  mutable Mutex subscribers_mu_;
  std::map<std::string, Subscriber> subscribers_ VARDEL_GUARDED_BY(subscribers_mu_);  // by name

  Chan<Pending> queue_;
  BusyBoard busy_{1};  // the worker's current message
  // Messages queued or being dispatched by the worker; while there are any,
  // every new message is queued too, so that order is kept.
  std::atomic<std::size_t> backlog_{0};

  Mutex life_mu_ VARDEL_ACQUIRED_BEFORE(subscribers_mu_);  // serialises Start and Stop
  bool started_ VARDEL_GUARDED_BY(life_mu_) = false;       // between Start and Stop
  DispatchWorker worker_;                                  // last: ended before the rest goes
};

}  // namespace tosk
