#include "framework/bootstrap/stop_signals.h"

#include <pthread.h>

#include <csignal>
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

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::jthread([this, set](std::stop_token ending) {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!ending.stop_requested() && !source_.stop_requested()) {
      const int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        tosk::log::Info("application: received a stop signal", {tosk::log::F("signal", sig)});
        source_.request_stop();
        return;
      }
    }
  });
}

StopSignals::~StopSignals() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace framework::bootstrap
