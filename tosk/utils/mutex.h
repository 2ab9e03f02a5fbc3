// Mutexes the thread-safety analysis knows (tosk/utils/thread_annotations.h):
// tosk::Mutex over std::mutex, tosk::SharedMutex over std::shared_mutex,
// the RAII guards MutexLock, WriterMutexLock and ReaderMutexLock, and
// CondVar, a condition variable that waits with a Mutex held.
//
// Members guarded by one of these are declared VARDEL_GUARDED_BY(mu_); under
// clang the build then fails where one is touched without the lock.
//
// Thread safety: the types are what threads share; a guard belongs to the
// thread that made it. Errors: none (as std::mutex, a failure to lock ends
// the process).
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "tosk/utils/thread_annotations.h"

namespace tosk {

class VARDEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  // libstdc++'s std::mutex ends without destroying its pthread mutex, so
  // ThreadSanitizer never learns that it ended: the lock order it recorded
  // passes to the next mutex made at the same address, and unrelated
  // objects then form false lock-order cycles. Destroying it here (a no-op
  // for glibc's default mutex) tells the sanitizer.
  ~Mutex() { pthread_mutex_destroy(mu_.native_handle()); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VARDEL_ACQUIRE() { mu_.lock(); }
  void Unlock() VARDEL_RELEASE() { mu_.unlock(); }
  bool TryLock() VARDEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class VARDEL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() VARDEL_ACQUIRE() { mu_.lock(); }
  void Unlock() VARDEL_RELEASE() { mu_.unlock(); }
  void ReaderLock() VARDEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() VARDEL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of
// it and take it again in between (it is released at the end only when held).
class VARDEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VARDEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VARDEL_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VARDEL_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() VARDEL_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively from construction to destruction.
class VARDEL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) VARDEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() VARDEL_RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared from construction to destruction.
class VARDEL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) VARDEL_ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.ReaderLock();
  }
  ~ReaderMutexLock() VARDEL_RELEASE() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable whose waits take the Mutex the caller holds: they
// release it while they wait and hold it again when they return. A
// predicate runs with the mutex held; a lambda that reads guarded members
// says so with VARDEL_REQUIRES(mu) after its parameter list. Waits end
// early when `stop` is requested (then they return the predicate's value).
//
// It works as std::condition_variable_any does - an inner mutex, held by a
// waiter from before it lets go of the caller's mutex until it sleeps, makes
// a signal either find the waiter asleep or come before its predicate is
// read - except that a signal only passes through the inner mutex and wakes
// the sleeper after letting go of it: the woken thread then does not block
// at once on a mutex its waker holds (one system call and one switch less
// per hand-off). Signal and SignalAll may be called with or without the
// caller's mutex held; signalling after releasing it saves the same again.
class CondVar {
 public:
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) VARDEL_REQUIRES(mu) {
    Loop(mu, nullptr, nullptr, pred);
  }
  template <typename Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred pred) VARDEL_REQUIRES(mu) {
    std::stop_callback wake(stop, [this] { SignalAll(); });
    return Loop(mu, &stop, nullptr, pred);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& until, Pred pred)
      VARDEL_REQUIRES(mu) {
    std::stop_callback wake(stop, [this] { SignalAll(); });
    std::chrono::steady_clock::time_point deadline;
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      deadline = std::chrono::ceil<std::chrono::steady_clock::duration>(until);
    } else {
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::ceil<std::chrono::steady_clock::duration>(until - Clock::now());
    }
    return Loop(mu, &stop, &deadline, pred);
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      VARDEL_REQUIRES(mu) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    return Loop(mu, nullptr, &deadline, pred);
  }

  void Signal() {
    { std::lock_guard<std::mutex> sleepers(inner_); }
    cv_.notify_one();
  }
  void SignalAll() {
    { std::lock_guard<std::mutex> sleepers(inner_); }
    cv_.notify_all();
  }

 private:
  // Blocks until the predicate holds, or until the stop or the deadline
  // (either may be null) and then returns the predicate's value. The
  // predicate runs with the caller's mutex held, which the analysis cannot
  // tie to the mutex parameter.
  template <typename Pred>
  bool Loop(Mutex& mu, const std::stop_token* stop,
            const std::chrono::steady_clock::time_point* deadline,
            Pred& pred) VARDEL_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!Block(mu, stop, deadline)) return pred();
    }
    return true;
  }

  // Lets go of `mu`, sleeps until a signal (or a spurious wake-up), the stop
  // or the deadline, and takes `mu` again. False, without sleeping, once the
  // stop is requested or the deadline has passed.
  bool Block(Mutex& mu, const std::stop_token* stop,
             const std::chrono::steady_clock::time_point* deadline)
      VARDEL_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> sleeper(inner_);
    if (stop != nullptr && stop->stop_requested()) return false;
    if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) return false;
    mu.Unlock();
    if (deadline != nullptr) {
      cv_.wait_until(sleeper, *deadline);
    } else {
      cv_.wait(sleeper);
    }
    sleeper.unlock();
    mu.Lock();
    return true;
  }

  std::mutex inner_;
  std::condition_variable cv_;
};

}  // namespace tosk
