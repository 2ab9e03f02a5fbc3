#include <csignal>
#include <set>

#include "framework/root/app_impl.h"
#include "tosk/log.h"

namespace framework::root {

namespace log = tosk::log;
using tosk::Error;
using tosk::Fail;

AppImpl::AppImpl(std::shared_ptr<Broker> broker, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                 std::unique_ptr<task::Manager> tasks,
                 std::vector<std::shared_ptr<Service>> services,
                 std::vector<std::shared_ptr<Resetter>> resetters)
    : mqtt_(std::move(broker)),
      lifecycle_(std::move(lifecycle)),
      taskManager_(std::move(tasks)),
      services_(std::move(services)),
      resetters_(std::move(resetters)) {}

AppImpl::~AppImpl() {
  if (resetThread_.joinable() && resetThread_.get_id() != std::this_thread::get_id()) {
    resetThread_.join();
  } else if (resetThread_.joinable()) {
    resetThread_.detach();  // the last owner let go from the reset thread itself
  }
}

void AppImpl::SetRouting(std::vector<std::string> topics, std::unique_ptr<router::Router> router) {
  topicSubscriptions_ = std::move(topics);
  messageRouter_ = std::move(router);
}

std::vector<std::string> AppImpl::Topics() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : topicSubscriptions_) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

tosk::Status AppImpl::doStart() {
  if (running_) return tosk::Ok();
  log::Info("application: starting the application");
  if (lifecycle_) lifecycle_->SetAppState("STARTING");
  if (auto s = mqtt_->Start(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to start the MQTT broker: "));
  }
  for (const auto& service : services_) {
    if (auto s = service->Start(); !s) {
      return Fail(Error::Wrapf(s.error(), "application: failed to start a service: "));
    }
  }
  if (auto s = messageRouter_->Start(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to start the message router: "));
  }
  for (const std::string& topic : Topics()) {
    if (auto s = mqtt_->Subscribe(topic); !s) {
      return Fail(
          Error::Wrapf(s.error(), "application: failed to subscribe to a topic {}: ", topic));
    }
  }
  if (auto s = taskManager_->Start(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to start the task manager: "));
  }
  log::Info("application: the application is started");
  running_ = true;
  return tosk::Ok();
}

tosk::Status AppImpl::doStop() {
  if (!running_) return tosk::Ok();
  log::Info("application: stopping the application");
  if (lifecycle_) lifecycle_->SetAppState("TERMINATING");
  if (auto s = taskManager_->Stop(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to stop the task manager: "));
  }
  for (const std::string& topic : Topics()) {
    if (auto s = mqtt_->Unsubscribe(topic); !s) {
      if (!mqtt_->IsConnected()) {
        // With the broker unreachable every unsubscribe fails at once; the
        // clean session drops the subscriptions anyway, so the stop goes on.
        log::Warn("application: cannot unsubscribe while disconnected, continuing the stop",
                  {log::F("topic", topic), log::Err(s.error())});
        continue;
      }
      return Fail(
          Error::Wrapf(s.error(), "application: failed to unsubscribe to a topic {}: ", topic));
    }
  }
  if (auto s = messageRouter_->Stop(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to stop the message router: "));
  }
  for (const auto& service : services_) {
    if (auto s = service->Stop(); !s) {
      return Fail(Error::Wrapf(s.error(), "application: failed to stop a service: "));
    }
  }
  mqtt_->Stop();
  log::Info("application: the application is stopped");
  running_ = false;
  return tosk::Ok();
}

tosk::Status AppImpl::doReset() {
  log::Info("application: performing factory reset of the application data");
  for (const auto& resetter : resetters_) {
    if (auto s = resetter->Reset(); !s) {
      return Fail(
          Error::Wrapf(s.error(), "application: failed to factory reset application data: "));
    }
  }
  log::Info("application: factory reset of the application data is completed");
  return tosk::Ok();
}

tosk::Status AppImpl::passErr(tosk::Status result) {
  {
    std::lock_guard lk(waitMu_);
    lastResult_ = result;
    ++generation_;
  }
  waitCv_.notify_all();
  return result;
}

tosk::Status AppImpl::Start() {
  std::lock_guard lk(lock_);
  return doStart();
}

tosk::Status AppImpl::Stop() {
  tosk::Status result;
  {
    std::lock_guard lk(lock_);
    bool was_running = running_;
    result = doStop();
    if (!was_running) return result;  // nothing ended: nobody to wake
  }
  return passErr(std::move(result));
}

tosk::Status AppImpl::Reset() {
  tosk::Status result;
  {
    std::lock_guard lk(lock_);
    if (auto s = doStop(); !s) {
      log::Error(
          "application: failed to stop the application resetting, trying to reset the "
          "application regardless",
          {log::Err(s.error())});
    }
    result = doReset();
  }
  return passErr(std::move(result));
}

tosk::Status AppImpl::Wait() {
  std::uint64_t seen;
  {
    std::lock_guard lk(lock_);
    if (!running_) return tosk::Ok();
    std::lock_guard wl(waitMu_);
    seen = generation_;
  }
  std::unique_lock wl(waitMu_);
  waitCv_.wait(wl, [&] { return generation_ != seen; });
  return lastResult_;
}

void AppImpl::ResetInBackground() {
  if (resetStarted_.exchange(true)) return;
  auto self = shared_from_this();
  resetThread_ = std::jthread([self] {
    if (auto s = self->Reset(); !s) {
      log::Error("application: factory reset failed", {log::Err(s.error())});
    }
  });
}

tosk::Status AppImpl::Run() {
  // Block the stop signals in this thread before any thread starts, so that
  // every thread inherits the mask and only the watcher below receives them.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);

  if (auto s = Start(); !s) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return s;
  }
  std::jthread watcher([this, set](std::stop_token st) {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!st.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        log::Info("application: received a stop signal", {log::F("signal", sig)});
        (void)Stop();
        return;
      }
    }
  });
  tosk::Status result = Wait();
  watcher.request_stop();
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace framework::root
