// StopSignals: the process's stop signals (SIGINT, SIGTERM) as a stop request.
//
// The constructor blocks both signals in the calling thread, which must be
// the main thread before it starts any other thread: threads started later
// inherit the mask, so no thread is ended by the default action. One watcher
// thread ("stop-signals") takes the signals synchronously (no code runs in
// signal-handler context): it sleeps in poll() without a time-out on a
// signalfd of the two signals and an eventfd that ends the wait, so it wakes
// only for a signal, a stop request or the destructor. Should either
// descriptor not be available (descriptor limit), a warning is logged and the
// watcher instead polls with sigtimedwait every 100 ms; so it does after an
// error of poll() (logged at error level). On the first signal
// it logs at info level
// "application: received a stop signal" and requests a stop on its source,
// which runs the stop callbacks registered on the token on the watcher
// thread; then the watcher ends, so a second signal is not acted upon (it
// stays pending and blocked). A stop requested by RequestStop (or on the
// source otherwise) also ends the watcher at once.
//
// The signals stay blocked in the constructing thread after destruction.
// The destructor ends the watcher at once (within the poll interval in the
// fall-back) and joins it; it must not run on the watcher thread (that is,
// not from a stop callback).
//
// Thread safety: Token and RequestStop may be called from any thread.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace framework::bootstrap {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Requested on the first SIGINT or SIGTERM, or by RequestStop.
  std::stop_token Token() const { return source_.get_token(); }
  // Requests the stop as a signal does (without the log line).
  void RequestStop() { source_.request_stop(); }

 private:
  using Callback = std::stop_callback<std::function<void()>>;

  // Makes the watcher's poll() return.
  void Wake();
  void Signalled(int sig);
  void WaitWithoutPeriod(const std::stop_token& ending);
  void Poll(const std::stop_token& ending, const sigset_t& set);

  std::stop_source source_;
  int signal_fd_ = -1;  // signalfd of SIGINT and SIGTERM; -1 in the fall-back
  int wake_fd_ = -1;    // eventfd written to end the watcher's wait
  std::jthread watcher_;
  std::optional<Callback> on_ending_;  // wakes the watcher for the destructor
  std::optional<Callback> on_stop_;    // wakes the watcher for a stop request
};

}  // namespace framework::bootstrap
