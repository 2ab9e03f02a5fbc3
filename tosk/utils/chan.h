// Chan<T>: a bounded, closable, multi-producer multi-consumer queue, the
// hand-off between threads throughout the service.
//
// Capacity n > 0 holds up to n items. Capacity 0 is a rendezvous: a send
// succeeds only while a receiver is waiting for it (the item is then taken by
// that receiver), so nothing is ever buffered.
//
// Every blocking call has a bound: a time-out, a stop token, or Close().
// Close() wakes every waiter; after it, sends fail and receives drain what is
// left, then return nothing.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace tosk {

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return cap_; }

  std::size_t Size() const {
    MutexLock lk(mu_);
    return q_.size();
  }

  // Puts the item without waiting. False when full (or, for capacity 0, when
  // no receiver waits) or closed; the item is then dropped.
  bool TrySend(T item) {
    bool wake = false;
    {
      MutexLock lk(mu_);
      if (!RoomLocked()) return false;
      q_.push_back(std::move(item));
      wake = waiting_ > 0;
    }
    // Woken after the lock is released, the receiver does not block on it.
    if (wake) recv_cv_.Signal();
    return true;
  }

  // Waits up to `timeout` for room. False on time-out or close.
  template <typename Rep, typename Period>
  bool SendFor(T item, std::chrono::duration<Rep, Period> timeout) {
    bool wake = false;
    {
      MutexLock lk(mu_);
      ++senders_waiting_;
      const bool room = send_cv_.WaitFor(
          mu_, timeout, [&]() VARDEL_REQUIRES(mu_) { return closed_ || RoomLocked(); });
      --senders_waiting_;
      if (!room || closed_) return false;
      q_.push_back(std::move(item));
      wake = waiting_ > 0;
    }
    if (wake) recv_cv_.Signal();
    return true;
  }

  // Waits for an item until one arrives, the channel is closed and drained,
  // or `st` is stopped. Items already queued are returned before a stop is
  // noticed only if present when the call looks.
  std::optional<T> Recv(std::stop_token st) {
    MutexLock lk(mu_);
    if (!q_.empty()) return PopLocked();
    ++waiting_;
    if (senders_waiting_ > 0) send_cv_.SignalAll();  // a rendezvous sender may go now
    bool got =
        recv_cv_.Wait(mu_, st, [&]() VARDEL_REQUIRES(mu_) { return !q_.empty() || closed_; });
    --waiting_;
    if (!got || q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Like Recv, bounded by `timeout` as well.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    MutexLock lk(mu_);
    if (!q_.empty()) return PopLocked();
    ++waiting_;
    if (senders_waiting_ > 0) send_cv_.SignalAll();
    recv_cv_.WaitUntil(mu_, st, std::chrono::steady_clock::now() + timeout,
                       [&]() VARDEL_REQUIRES(mu_) { return !q_.empty() || closed_; });
    --waiting_;
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Takes an item if one is queued.
  std::optional<T> TryRecv() {
    MutexLock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    recv_cv_.SignalAll();
    send_cv_.SignalAll();
  }

  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }

 private:
  bool RoomLocked() const VARDEL_REQUIRES(mu_) {
    if (closed_) return false;
    if (cap_ == 0) return waiting_ > q_.size();
    return q_.size() < cap_;
  }
  T PopLocked() VARDEL_REQUIRES(mu_) {
    T v = std::move(q_.front());
    q_.pop_front();
    if (senders_waiting_ > 0) send_cv_.Signal();
    return v;
  }

  const std::size_t cap_;
  mutable Mutex mu_;
  CondVar recv_cv_;
  CondVar send_cv_;
  std::deque<T> q_ VARDEL_GUARDED_BY(mu_);
  std::size_t waiting_ VARDEL_GUARDED_BY(mu_) = 0;          // receivers waiting
  std::size_t senders_waiting_ VARDEL_GUARDED_BY(mu_) = 0;  // senders waiting for room
  bool closed_ VARDEL_GUARDED_BY(mu_) = false;
};

}  // namespace tosk
