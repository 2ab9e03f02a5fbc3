// StopSignals: the process's stop signals (SIGINT, SIGTERM) as a stop request.
//
// The constructor blocks both signals in the calling thread, which must be
// the main thread before it starts any other thread: threads started later
// inherit the mask, so no thread is ended by the default action. One watcher
// thread takes the signals with sigtimedwait (synchronously: no code runs in
// signal-handler context). On the first signal it logs at info level
// "application: received a stop signal" and requests a stop on its source,
// which runs the stop callbacks registered on the token on the watcher
// thread; then the watcher ends, so a second signal is not acted upon (it
// stays pending and blocked).
//
// The signals stay blocked in the constructing thread after destruction.
// The destructor ends the watcher within its poll interval (100 ms) and joins
// it; it must not run on the watcher thread (that is, not from a stop
// callback).
//
// Thread safety: Token and RequestStop may be called from any thread.
#pragma once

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
  std::stop_source source_;
  std::jthread watcher_;
};

}  // namespace framework::bootstrap
