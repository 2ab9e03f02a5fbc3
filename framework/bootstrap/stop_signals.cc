/*
 * Turns SIGINT and SIGTERM into a request on the stop source by blocking them and taking them on a
 * watcher thread. The watcher sleeps in poll() on a signalfd and an eventfd or, when either is
 * missing, loops on sigtimedwait. Stop callbacks write the eventfd so a stop request or the
 * destructor ends the wait, and teardown joins the watcher before closing what it reads.
 */
#include "framework/bootstrap/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "tosk/log.h"

namespace framework::bootstrap {
namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Leaves fd at -1 so that closing again, as the destructor does after the fall-back, closes
// nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSignalSet();
  // Blocking must precede the signalfd, or a signal would take its default action and end the
  // process instead of queuing on the descriptor.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    tosk::log::Warn("application: waiting for stop signals by polling",
                    {tosk::log::F("errno", errno)});
    // Both go to -1 if either fails, so the watcher's choice rests on signal_fd_ alone.
    CloseFd(signal_fd_);
    CloseFd(wake_fd_);
  }
  watcher_ = std::jthread([this, set](std::stop_token ending) {
    pthread_setname_np(pthread_self(), "stop-signals");
    if (signal_fd_ >= 0) {
      WaitWithoutPeriod(ending);
    } else {
      Poll(ending, set);
    }
  });
  // Without the eventfd no callback is registered; the fall-back notices a stop within one 100 ms
  // tick instead.
  if (wake_fd_ >= 0) {
    // Both the destructor and a stop requested by other means end the watcher.
    on_ending_.emplace(watcher_.get_stop_token(), [this] { Wake(); });
    on_stop_.emplace(source_.get_token(), [this] { Wake(); });
  }
}

// request_stop runs on_ending_ here, writing the eventfd; callbacks are dropped only after the
// join and descriptors closed last.
StopSignals::~StopSignals() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  on_stop_.reset();
  on_ending_.reset();
  CloseFd(signal_fd_);
  CloseFd(wake_fd_);
}

void StopSignals::Wake() {
  const std::uint64_t one = 1;
  // A full counter (never reached: one write per stop) would still leave it
  // readable, which is all the watcher needs.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void StopSignals::Signalled(int sig) {
  tosk::log::Info("application: received a stop signal", {tosk::log::F("signal", sig)});
  source_.request_stop();
}

void StopSignals::WaitWithoutPeriod(const std::stop_token& ending) {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!ending.stop_requested() && !source_.stop_requested()) {
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      tosk::log::Error("application: waiting for stop signals failed, polling instead",
                       {tosk::log::F("errno", err)});
      Poll(ending, StopSignalSet());
      return;
    }
    // An eventfd wake or EINTR returns to the loop test; the eventfd is never read, so it stays
    // readable until a stop ends the loop.
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGINT || sig == SIGTERM) {
      Signalled(sig);
      return;
    }
  }
}

void StopSignals::Poll(const std::stop_token& ending, const sigset_t& set) {
  const timespec tick{0, 100 * 1000 * 1000};
  while (!ending.stop_requested() && !source_.stop_requested()) {
    // A time-out or interruption returns -1 and just loops.
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      Signalled(sig);
      return;
    }
  }
}

}  // namespace framework::bootstrap
