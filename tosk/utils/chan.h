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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tosk {

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return cap_; }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  // Puts the item without waiting. False when full (or, for capacity 0, when
  // no receiver waits) or closed; the item is then dropped.
  bool TrySend(T item) {
    std::lock_guard lk(mu_);
    if (!RoomLocked()) return false;
    q_.push_back(std::move(item));
    recv_cv_.notify_one();
    return true;
  }

  // Waits up to `timeout` for room. False on time-out or close.
  template <typename Rep, typename Period>
  bool SendFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    if (!send_cv_.wait_for(lk, timeout, [&] { return closed_ || RoomLocked(); })) return false;
    if (closed_) return false;
    q_.push_back(std::move(item));
    recv_cv_.notify_one();
    return true;
  }

  // Waits for an item until one arrives, the channel is closed and drained,
  // or `st` is stopped. Items already queued are returned before a stop is
  // noticed only if present when the call looks.
  std::optional<T> Recv(std::stop_token st) {
    std::unique_lock lk(mu_);
    ++waiting_;
    send_cv_.notify_all();
    std::condition_variable_any& cv = recv_cv_;
    bool got = cv.wait(lk, st, [&] { return !q_.empty() || closed_; });
    --waiting_;
    if (!got || q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Like Recv, bounded by `timeout` as well.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    ++waiting_;
    send_cv_.notify_all();
    recv_cv_.wait_for(lk, st, timeout, [&] { return !q_.empty() || closed_; });
    --waiting_;
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Takes an item if one is queued.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  bool RoomLocked() const {
    if (closed_) return false;
    if (cap_ == 0) return waiting_ > q_.size();
    return q_.size() < cap_;
  }
  T PopLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    send_cv_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any recv_cv_;
  std::condition_variable_any send_cv_;
  std::deque<T> q_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace tosk
