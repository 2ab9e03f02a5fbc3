// Notifier: tells the service manager (systemd, Type=notify) how the service
// is doing, in its datagram protocol: newline-separated KEY=VALUE lines, one
// datagram per notification, on an AF_UNIX SOCK_DGRAM socket whose address
// the manager gives in NOTIFY_SOCKET (a filesystem path, or an abstract
// address when it starts with '@').
//
// What is sent:
//   READY=1 (with STATUS=, see below)     Ready(): the application is started
//   STATUS=<text>                         Status(text), and the status source
//   STOPPING=1 and STATUS=stopping        Stopping(), once
//   WATCHDOG=1                            every watchdog/2, while alive
//
// Without NOTIFY_SOCKET the service makes no Notifier at all (OptionsFrom-
// Environment gives nothing): no socket, no thread. Nothing is removed from
// the environment.
//
// The watchdog (WATCHDOG_USEC set, and WATCHDOG_PID unset or our pid): one
// thread ("notify") sends WATCHDOG=1 every watchdog/2, but only while every
// probe finds its workers alive. A probe tells since when the longest-busy
// worker it watches has held the piece of work it is on (nothing while all
// wait for work: an idle worker counts as alive). A worker that has held one
// piece of work for longer than the watchdog interval counts as stuck: the
// pings stop (a warning names the probe once per stuck spell) and the manager
// restarts the process when the interval passes; they resume once the worker
// lets go. The watchdog interval must therefore exceed the longest legitimate
// piece of work of a watched worker.
//
// The same thread consults the status source (when set) every
// `status_every` and sends its text when it differs from the last status sent
// (so a changing device list costs one datagram per period at most); from
// Stopping on, the source is no longer consulted.
//
// Sending never blocks (non-blocking socket, MSG_DONTWAIT): a datagram that
// cannot be sent is dropped; the first such failure is logged at debug level
// ("notify: cannot send to the service manager"), later ones are not.
//
// Ownership: the Notifier owns its socket and thread; the destructor ends the
// thread (at once) and joins it. Probes and the status source are called on
// the notify thread, under the Notifier's probe lock: RemoveProbes returns
// only when no probe of that owner runs, so an owner removes its probes
// before it goes away. Probes and the source must not block and must not call
// the Notifier.
//
// Thread safety: every method may be called from any thread, except the
// destructor from a probe or the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tosk/clock.h"
#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::bootstrap {

struct NotifyOptions {
  using Clock = std::chrono::steady_clock;
  // The manager's socket: a path, or '@' and an abstract name. Required.
  std::string socket;
  // The watchdog interval (WATCHDOG_USEC); zero for no watchdog.
  std::chrono::microseconds watchdog{0};
  // How often the status source is consulted.
  std::chrono::milliseconds status_every = std::chrono::seconds(5);
  // The clock whose monotonic time the probes' times are compared with; it
  // must outlive the notifier.
  const tosk::Clock* clock = &tosk::RealClock();
};

// The options the manager gives in the environment: nothing when
// NOTIFY_SOCKET is unset or empty. WATCHDOG_USEC (a positive decimal count
// of microseconds) sets the watchdog unless WATCHDOG_PID is set to another
// process's id; a WATCHDOG_USEC or WATCHDOG_PID that does not parse leaves
// the watchdog off, with a warning.
std::optional<NotifyOptions> NotifyOptionsFromEnvironment();

class Notifier {
 public:
  using Clock = NotifyOptions::Clock;
  // Since when the longest-busy worker of a probe holds its current piece
  // of work; nothing when every one waits for work.
  using Probe = std::function<std::optional<Clock::time_point>()>;
  using StatusSource = std::function<std::string()>;

  // A notifier on a socket of its own, its thread not started. Errors:
  // "notify: the socket address is empty", "notify: the socket address is
  // too long: <address>" (sun_path holds 107 bytes), "notify: cannot make a
  // socket: <system error>".
  static tosk::Result<std::unique_ptr<Notifier>> Open(NotifyOptions options);

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts the notify thread (watchdog and status source); later calls do
  // nothing. Error: "notify: cannot start the thread: <what>" (nothing is
  // then sent periodically; the other notifications still work).
  tosk::Status Start();

  // READY=1, with STATUS=<status source's text> when a source is set.
  void Ready();
  // STATUS=<text> (a newline in it becomes a space); nothing when `text` is
  // the last status sent.
  void Status(std::string text);
  // STOPPING=1 and STATUS=stopping, the first time only; the status source
  // is then no longer consulted.
  void Stopping();

  // Adds a probe under `owner` (a name that appears in the log).
  void AddProbe(std::string owner, Probe probe);
  // Removes every probe of `owner`; once it returns none of them runs.
  void RemoveProbes(std::string_view owner);
  // Replaces the status source (an empty one removes it).
  void SetStatusSource(StatusSource source);

  // Sends one datagram of `lines` as given. Error: the system's ("notify:
  // cannot send to the service manager: <system error>"); nothing else
  // happens on failure. The notifications above use it and drop errors.
  tosk::Status Send(std::string_view lines);

  // The owner of the first probe that finds a worker stuck at `now`, or
  // nothing when all are alive (what each watchdog tick asks).
  std::optional<std::string> Stuck(Clock::time_point now);

  // Whether WATCHDOG=1 is sent (the options' watchdog is not zero).
  bool WatchdogEnabled() const { return opts_.watchdog.count() > 0; }

 private:
  struct NamedProbe {
    std::string owner;
    Probe probe;
  };

  Notifier(NotifyOptions options, int fd, std::vector<unsigned char> address);
  void Run(std::stop_token stop);
  void Tick(Clock::time_point now);
  void PollStatus();
  void SendIgnoringErrors(std::string_view lines);
  Clock::time_point Now() const;

  const NotifyOptions opts_;
  const int fd_;
  const std::vector<unsigned char> address_;  // a filled sockaddr_un, as long as it is used

  tosk::Mutex probe_mu_;  // guards probes_ and source_; held while they run
  std::vector<NamedProbe> probes_ VARDEL_GUARDED_BY(probe_mu_);
  StatusSource source_ VARDEL_GUARDED_BY(probe_mu_);
  std::optional<std::string> stuck_owner_;  // the probe warned about; notify thread only

  tosk::Mutex state_mu_;  // guards the fields below
  std::string last_status_ VARDEL_GUARDED_BY(state_mu_);
  bool stopping_ VARDEL_GUARDED_BY(state_mu_) = false;
  bool send_failure_logged_ VARDEL_GUARDED_BY(state_mu_) = false;

  tosk::Mutex wait_mu_;  // the notify thread's wait between ticks
  tosk::CondVar wake_;

  tosk::Mutex thread_mu_;  // serialises Start and the destructor
  std::jthread thread_ VARDEL_GUARDED_BY(thread_mu_);
};

}  // namespace framework::bootstrap
