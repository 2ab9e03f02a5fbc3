/*
 * Implements Notifier. Open packs the manager's address into sockaddr_un bytes once and makes a
 * non-blocking datagram socket; each notification is then one sendto to that address. Start runs
 * Run on one jthread, which alternates watchdog ticks with status polls and sleeps on a condition
 * variable until the nearer deadline or a stop request. probe_mu_ guards the probes and the status
 * source and is held while they run; state_mu_ guards the last status, the stopping flag and the
 * once-only failure log; thread_mu_ serialises Start with the destructor.
 */
#include "framework/bootstrap/notify.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "tosk/log.h"

namespace framework::bootstrap {
namespace {

namespace log = tosk::log;

// An unset variable and an empty one both give an empty view, and callers treat both as absent.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

template <typename N>
std::optional<N> ParseDecimal(std::string_view text) {
  N value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string SystemError(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::optional<NotifyOptions> NotifyOptionsFromEnvironment() {
  std::string_view socket = Env("NOTIFY_SOCKET");
  if (socket.empty()) return std::nullopt;
  NotifyOptions options;
  options.socket = std::string(socket);
  std::string_view usec = Env("WATCHDOG_USEC");
  if (usec.empty()) return options;
  // 64-bit on every target: a long is 32 bits on ARM.
  std::optional<std::uint64_t> us = ParseDecimal<std::uint64_t>(usec);
  // The upper bound keeps the value within the signed 64-bit count used below; zero is refused
  // because it would mean no watchdog. "5000000000" passes and gives 5000 s.
  if (!us || *us == 0 ||
      *us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    log::Warn("notify: WATCHDOG_USEC is not a positive count of microseconds, no watchdog",
              {log::F("WATCHDOG_USEC", usec)});
    return options;
  }
  // The pid is looked at only once the interval is valid. A pid that does not parse turns the
  // watchdog off with a warning; another process's pid turns it off silently.
  if (std::string_view pid = Env("WATCHDOG_PID"); !pid.empty()) {
    std::optional<std::int64_t> p = ParseDecimal<std::int64_t>(pid);
    if (!p) {
      log::Warn("notify: WATCHDOG_PID is not a process id, no watchdog",
                {log::F("WATCHDOG_PID", pid)});
      return options;
    }
    if (*p != static_cast<std::int64_t>(::getpid())) return options;  // meant for another process
  }
  options.watchdog = std::chrono::microseconds(static_cast<std::int64_t>(*us));
  return options;
}

tosk::Result<std::unique_ptr<Notifier>> Notifier::Open(NotifyOptions options) {
  const std::string& where = options.socket;
  if (where.empty()) return tosk::Fail("notify: the socket address is empty");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = where.front() == '@';
  // A path needs its terminating NUL; an abstract name is sized by the length.
  const std::size_t room = sizeof(addr.sun_path) - (abstract ? 0 : 1);
  if (where.size() > room) {
    return tosk::Fail(tosk::Error::Format("notify: the socket address is too long: {}", where));
  }
  std::memcpy(addr.sun_path, where.data(), where.size());
  // A name in Linux's abstract namespace starts with a NUL byte, so the '@' is overwritten and the
  // rest is kept.
  if (abstract) addr.sun_path[0] = '\0';
  // The length covers the family and the name, plus the NUL for a path only. With Linux's 108-byte
  // sun_path, a path may have 107 bytes and an abstract name 108. For an abstract name the length
  // decides where the name ends, so only these bytes are kept.
  const std::size_t length = offsetof(sockaddr_un, sun_path) + where.size() + (abstract ? 0 : 1);
  std::vector<unsigned char> address(length);
  std::memcpy(address.data(), &addr, length);

  // The socket is never bound or connected; each send names the address.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return tosk::Fail(tosk::Error::Format("notify: cannot make a socket: {}", SystemError(errno)));
  }
  return std::unique_ptr<Notifier>(new Notifier(std::move(options), fd, std::move(address)));
}

Notifier::Notifier(NotifyOptions options, int fd, std::vector<unsigned char> address)
    : opts_(std::move(options)), fd_(fd), address_(std::move(address)) {}

// Stopping and joining under thread_mu_ keeps a concurrent Start from making a thread in the
// meantime. The stop request also ends the wait in Run, so the join does not wait for the next
// tick. The socket is closed only after the thread is gone.
Notifier::~Notifier() {
  {
    tosk::MutexLock lk(thread_mu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  ::close(fd_);
}

tosk::Status Notifier::Start() {
  tosk::MutexLock lk(thread_mu_);
  if (thread_.joinable()) return tosk::Ok();
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  } catch (const std::system_error& e) {
    return tosk::Fail(tosk::Error::Format("notify: cannot start the thread: {}", e.what()));
  }
  return tosk::Ok();
}

// Probe times are compared with the options' clock, which tests can set, while Run schedules on
// the real steady clock.
Notifier::Clock::time_point Notifier::Now() const { return opts_.clock->Steady(); }

void Notifier::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "notify");
  const bool watchdog = WatchdogEnabled();
  // Pings go out at half the interval (200 ms gives 100 ms) and at least 1 µs apart, and status
  // polls at least 1 ms apart, so a zero setting cannot make the loop spin.
  const auto ping_every =
      std::max<Clock::duration>(opts_.watchdog / 2, std::chrono::microseconds(1));
  const auto status_every =
      std::max<Clock::duration>(opts_.status_every, std::chrono::milliseconds(1));
  Clock::time_point next_ping = Clock::now();  // the first ping at once
  Clock::time_point next_status = Clock::now() + status_every;
  while (!stop.stop_requested()) {
    const Clock::time_point t = Clock::now();
    if (watchdog && t >= next_ping) {
      Tick(Now());
      // Deadlines are counted from this pass's time, not from the missed deadline, so a late
      // wake-up gives one ping, not a burst.
      next_ping = t + ping_every;
    }
    if (t >= next_status) {
      PollStatus();
      next_status = t + status_every;
    }
    const Clock::time_point until = watchdog ? std::min(next_ping, next_status) : next_status;
    tosk::MutexLock lk(wait_mu_);
    // The predicate never holds: only the deadline or a stop request ends the wait, and the loop
    // condition then sees the stop.
    wake_.WaitUntil(wait_mu_, stop, until, [] { return false; });
  }
}

std::optional<std::string> Notifier::Stuck(Clock::time_point at) {
  if (!WatchdogEnabled()) return std::nullopt;
  tosk::MutexLock lk(probe_mu_);
  for (const NamedProbe& p : probes_) {
    std::optional<Clock::time_point> since = p.probe();
    // Only a hold strictly longer than the interval counts as stuck, so a worker busy for exactly
    // the interval is alive. Probes are tried in the order they were added, the first stuck owner
    // is named, and a probe that gives nothing counts as idle.
    if (since && at - *since > opts_.watchdog) return p.owner;
  }
  return std::nullopt;
}

void Notifier::Tick(Clock::time_point at) {
  std::optional<std::string> stuck = Stuck(at);
  if (!stuck) {
    if (stuck_owner_) {
      log::Info("notify: the workers are alive again, watchdog pings resumed",
                {log::F("probe", *stuck_owner_)});
      stuck_owner_.reset();
    }
    SendIgnoringErrors("WATCHDOG=1");
    return;
  }
  // The warning is logged only when the stuck owner changes, so once per stuck spell, although
  // each tick in the spell withholds its ping.
  if (stuck_owner_ != stuck) {
    log::Warn(
        "notify: a worker has held one piece of work longer than the watchdog interval, "
        "watchdog pings withheld",
        {log::F("probe", *stuck),
         log::F("watchdog_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(opts_.watchdog).count())});
    stuck_owner_ = std::move(stuck);
  }
}

void Notifier::PollStatus() {
  std::string text;
  {
    tosk::MutexLock lk(probe_mu_);
    if (!source_) return;
    // The source runs under probe_mu_, but the datagram goes out after the lock is released;
    // Status drops it when the text equals the last one sent.
    text = source_();
  }
  Status(std::move(text));
}

void Notifier::Ready() {
  std::optional<std::string> text;
  {
    tosk::MutexLock lk(probe_mu_);
    if (source_) text = source_();
  }
  std::string lines = "READY=1";
  if (text) {
    // A newline would begin another KEY=VALUE line, so it becomes a space. Storing the text as the
    // last status keeps the next poll with the same text from sending it again.
    std::replace(text->begin(), text->end(), '\n', ' ');
    tosk::MutexLock lk(state_mu_);
    if (!stopping_) {
      last_status_ = *text;
      lines += "\nSTATUS=" + *text;
    }
  }
  SendIgnoringErrors(lines);
}

void Notifier::Status(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  {
    tosk::MutexLock lk(state_mu_);
    if (stopping_ || text == last_status_) return;
    last_status_ = text;
  }
  SendIgnoringErrors("STATUS=" + text);
}

void Notifier::Stopping() {
  {
    tosk::MutexLock lk(state_mu_);
    if (stopping_) return;
    stopping_ = true;
    last_status_ = "stopping";
  }
  SendIgnoringErrors("STOPPING=1\nSTATUS=stopping");
}

void Notifier::AddProbe(std::string owner, Probe probe) {
  // An empty probe is never stored, so Stuck never calls an empty function.
  if (!probe) return;
  tosk::MutexLock lk(probe_mu_);
  probes_.push_back(NamedProbe{std::move(owner), std::move(probe)});
}

void Notifier::RemoveProbes(std::string_view owner) {
  tosk::MutexLock lk(probe_mu_);
  // Holding probe_mu_ waits out any Stuck call that is running this owner's probes.
  std::erase_if(probes_, [owner](const NamedProbe& p) { return p.owner == owner; });
}

void Notifier::SetStatusSource(StatusSource source) {
  tosk::MutexLock lk(probe_mu_);
  source_ = std::move(source);
}

tosk::Status Notifier::Send(std::string_view lines) {
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, and MSG_DONTWAIT keeps it from
  // blocking.
  const ssize_t n = ::sendto(fd_, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(address_.data()),
                             static_cast<socklen_t>(address_.size()));
  if (n < 0) {
    return tosk::Fail(
        tosk::Error::Format("notify: cannot send to the service manager: {}", SystemError(errno)));
  }
  return tosk::Ok();
}

void Notifier::SendIgnoringErrors(std::string_view lines) {
  tosk::Status s = Send(lines);
  if (s) return;
  {
    tosk::MutexLock lk(state_mu_);
    // The flag is set under state_mu_, so only the first failure from any thread is logged; the
    // log call itself runs without the lock.
    if (send_failure_logged_) return;
    send_failure_logged_ = true;
  }
  log::Debug("notify: cannot send to the service manager", {log::Err(s.error())});
}

}  // namespace framework::bootstrap
