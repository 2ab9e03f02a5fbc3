// Workers<Item>: a pool of up to `max` threads that take items from a source
// and handle them, holding no more threads than the work needs.
//
// Each worker repeatedly takes the next item (Take) and handles it (Handle).
// While work flows and fewer than `max` workers run, an idle worker always
// waits in Take: a worker that takes an item while no other worker is idle
// starts another one before it handles the item, so an item is taken as
// soon as it comes, as with `max` resident workers, as long as fewer than
// `max` items are being handled. Beyond `keep` idle workers, an idle worker
// waits in Take at most `linger` and then ends. So while the source is quiet
// `keep` workers wait (1 by default), without a period; a burst raises the
// count up to `max`, and it falls back `linger` after the burst.
//
// Take(stop, bound) waits for the next item at most `bound` (without a bound
// when empty) and until `stop` is requested; it returns nothing when the
// bound passed, the stop was requested or the source is closed. After an
// unbounded Take returned nothing, the worker ends: the source is closed or
// the pool stops. Handle runs outside every lock of the pool; an exception
// escaping Take or Handle ends the program (callers guard their own). A
// thread that cannot be started is logged at error level as
// "<name>: failed to start a worker" (fields error, workers).
//
// With `keep` 0 the pool starts no worker until Wake is called (after work
// was put where Take finds it) and its last worker ends `linger` after the
// last item.
//
// Workers are named `name` (pthread_setname_np; at most 15 characters).
//
// Ownership: the pool owns its threads; Take and Handle, and whatever they
// use, must stay valid until Stop (or the destructor) has returned.
//
// Thread safety: Start, Stop, Wake, OnWorker and Threads may be called from
// any thread, Wake also from Take and Handle; Stop not from a worker (it
// waits for them). Stop requests every worker's stop and waits until each
// has ended (a Handle in progress is waited for, and so is the Handle of an
// item Take returns after the stop was requested: Take decides whether to
// return one then). A stopped pool can be started again.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tosk/log.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace tosk {

template <typename Item>
class Workers {
 public:
  using Bound = std::optional<std::chrono::milliseconds>;
  using Take = std::function<std::optional<Item>(std::stop_token, Bound)>;
  using Handle = std::function<void(Item&)>;

  struct Options {
    std::string name = "worker";
    std::size_t max = 1;   // at least one
    std::size_t keep = 1;  // idle workers kept while quiet; at most max
    std::chrono::milliseconds linger = std::chrono::seconds(10);
  };

  Workers(Options options, Take take, Handle handle)
      : opts_(std::move(options)), take_(std::move(take)), handle_(std::move(handle)) {
    if (opts_.max == 0) opts_.max = 1;
    opts_.keep = std::min(opts_.keep, opts_.max);
  }
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the `keep` workers. Does nothing when running.
  void Start() {
    MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
    for (std::size_t i = 0; i < opts_.keep; ++i) SpawnLocked();
  }

  // Ends every worker and waits for them. Does nothing when stopped.
  void Stop() {
    std::list<Worker> ending;
    {
      MutexLock lock(mu_);
      if (!running_) return;
      running_ = false;
      for (Worker& w : workers_) w.thread.request_stop();
      ending.swap(workers_);
    }
    ending.clear();  // joins
    MutexLock lock(mu_);
    idle_ = 0;
    count_ = 0;
  }

  // Makes sure a worker waits for work: starts one when none is idle and
  // fewer than `max` run.
  void Wake() {
    MutexLock lock(mu_);
    if (!running_) return;
    if (idle_ == 0 && count_ < opts_.max) {
      SpawnLocked();
    } else {
      // An idle worker whose Take just came back empty must not end now.
      woken_ = true;
    }
  }

  // Whether the calling thread is one of the pool's workers.
  bool OnWorker() const {
    MutexLock lock(mu_);
    const std::thread::id self = std::this_thread::get_id();
    for (const Worker& w : workers_) {
      if (!*w.ended && w.thread.get_id() == self) return true;
    }
    return false;
  }

  // Workers running now.
  std::size_t Threads() const {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<bool> ended;  // guarded by mu_
  };

  void SpawnLocked() VARDEL_REQUIRES(mu_) {
    // Threads that ended on their own are joined here (they have returned
    // or are about to).
    workers_.remove_if([](const Worker& w) { return *w.ended; });
    auto ended = std::make_shared<bool>(false);
    try {
      std::jthread thread([this, ended](std::stop_token stop) { Run(stop, ended); });
      ++count_;
      ++idle_;  // idle from now on, so that no second one is started for it
      workers_.push_back(Worker{std::move(thread), ended});
    } catch (const std::system_error& e) {
      // The workers there are go on; the next need tries again.
      log::Error(opts_.name + ": failed to start a worker",
                 {log::F("error", e.what()), log::F("workers", count_)});
    }
  }

  void Run(std::stop_token stop, const std::shared_ptr<bool>& ended) {
    pthread_setname_np(pthread_self(), opts_.name.substr(0, 15).c_str());
    MutexLock lock(mu_);
    // This worker counts as idle while it is in Take.
    while (!stop.stop_requested()) {
      const bool may_end = idle_ > opts_.keep;
      const Bound bound = may_end ? Bound(opts_.linger) : std::nullopt;
      woken_ = false;
      lock.Unlock();
      std::optional<Item> item = take_(stop, bound);
      lock.Lock();
      if (!item) {
        if (stop.stop_requested()) break;
        if (!bound) break;
        if (woken_) continue;  // work came after Take looked
        if (idle_ > opts_.keep) break;
        continue;  // one of the idle workers kept
      }
      --idle_;
      if (idle_ == 0 && count_ < opts_.max && running_) SpawnLocked();
      lock.Unlock();
      handle_(*item);
      lock.Lock();
      ++idle_;
    }
    --idle_;
    --count_;
    *ended = true;
  }

  Options opts_;
  const Take take_;
  const Handle handle_;

  mutable Mutex mu_;
  bool running_ VARDEL_GUARDED_BY(mu_) = false;
  std::size_t count_ VARDEL_GUARDED_BY(mu_) = 0;  // workers running
  std::size_t idle_ VARDEL_GUARDED_BY(mu_) = 0;   // of which waiting in Take
  bool woken_ VARDEL_GUARDED_BY(mu_) = false;     // Wake was called since the last Take began
  std::list<Worker> workers_ VARDEL_GUARDED_BY(mu_);
};

}  // namespace tosk
