/*
 * Runs the application's lifecycle. Start brings up the MQTT bus, then the services, the message
 * router, the topic subscriptions and the task manager. Stop tears these down in the opposite
 * order. life_mu_ serializes Start, Stop and Reset. wait_mu_, generation_, last_result_ and
 * wait_cv_ let Wait block until the next Stop or Reset publishes its result through PassErr. Run
 * joins Start and Wait to a stop token. A start cancelled by that token is undone step by step
 * through CancelStart and the Started record.
 */
#include <pthread.h>

#include <atomic>
#include <optional>
#include <set>

#include "framework/bootstrap/stop_signals.h"
#include "framework/root/app_impl.h"
#include "tosk/log.h"

namespace framework::root {

namespace log = tosk::log;
using tosk::Error;
using tosk::Fail;

// The bus is kept by address, so it must outlive this object.
AppImpl::AppImpl(tosk::Bus& bus, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                 std::unique_ptr<task::Manager> tasks,
                 std::vector<std::shared_ptr<Service>> services,
                 std::vector<std::shared_ptr<Resetter>> resetters)
    : mqtt_(&bus),
      lifecycle_(std::move(lifecycle)),
      task_manager_(std::move(tasks)),
      services_(std::move(services)),
      resetters_(std::move(resetters)) {}

namespace {
// The owners of the application's probes on the notifier.
constexpr const char* kRouterProbe = "message router";
// Probes are added and removed under these owner names.
constexpr const char* kDispatchProbe = "mqtt dispatch";
}  // namespace

// The probes capture raw pointers to the router and the bus, so they are removed before those are
// destroyed.
AppImpl::~AppImpl() {
  if (notifier_) {
    notifier_->RemoveProbes(kRouterProbe);
    notifier_->RemoveProbes(kDispatchProbe);
  }
  // Joining a thread from itself is an error, so the reset thread is detached when the destructor
  // runs on it.
  if (reset_thread_.joinable() && reset_thread_.get_id() != std::this_thread::get_id()) {
    reset_thread_.join();
  } else if (reset_thread_.joinable()) {
    reset_thread_.detach();  // the last owner let go from the reset thread itself
  }
}

// A router must be set before Start, which calls message_router_ without a check, and before
// SetNotifier if its probe is wanted.
void AppImpl::SetRouting(std::vector<std::string> topics, std::unique_ptr<router::Router> router) {
  topic_subscriptions_ = std::move(topics);
  message_router_ = std::move(router);
}

void AppImpl::SetNotifier(std::shared_ptr<bootstrap::Notifier> notifier) {
  notifier_ = std::move(notifier);
  if (!notifier_) return;
  router::Router* r = message_router_.get();
  // The router probe is added only when a router is already set.
  if (r != nullptr) notifier_->AddProbe(kRouterProbe, [r] { return r->BusySince(); });
  tosk::Bus* b = mqtt_;
  notifier_->AddProbe(kDispatchProbe, [b] { return b->DispatchBusySince(); });
}

// Removes repeated topics while keeping the first occurrence's order, so each topic is subscribed
// and unsubscribed once. For example, {"a","b","a"} gives {"a","b"}.
std::vector<std::string> AppImpl::Topics() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : topic_subscriptions_) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// Does nothing when already running. Started records each completed step so that CancelStart
// undoes exactly those steps.
tosk::Status AppImpl::DoStart(std::stop_token stop) {
  if (running_) return tosk::Ok();
  log::Info("application: starting the application");
  if (lifecycle_) lifecycle_->SetAppState("STARTING");
  if (notifier_) notifier_->Status("connecting to the broker");
  // A stop request ends the start between steps, or inside the steps that
  // wait on the broker (a step failing because of the request counts as
  // cancelled, not as failed).
  Started started;
  if (stop.stop_requested()) return CancelStart(started);
  if (auto s = mqtt_->Start(stop); !s) {
    if (stop.stop_requested()) return CancelStart(started);
    return Fail(Error::Wrapf(s.error(), "application: failed to start the MQTT broker: "));
  }
  started.mqtt = true;
  if (notifier_) notifier_->Status("connected to the broker; starting");
  for (const auto& service : services_) {
    if (stop.stop_requested()) return CancelStart(started);
    if (auto s = service->Start(); !s) {
      return Fail(Error::Wrapf(s.error(), "application: failed to start a service: "));
    }
    // CancelStart stops only the first started.services services.
    ++started.services;
  }
  if (stop.stop_requested()) return CancelStart(started);
  if (auto s = message_router_->Start(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to start the message router: "));
  }
  started.router = true;
  // Written by the stop callback, which may run on another thread, so it is atomic.
  std::atomic<bool> disconnected{false};
  {
    // Each subscription waits for the broker's answer; disconnecting ends
    // that wait at once.
    std::stop_callback disconnect(stop, [this, &disconnected] {
      mqtt_->Stop();
      disconnected = true;
    });
    for (const std::string& topic : Topics()) {
      if (stop.stop_requested()) break;
      if (auto s = mqtt_->Subscribe(topic); !s) {
        // A failure caused by the disconnect is a cancellation, handled after the block.
        if (stop.stop_requested()) break;
        return Fail(
            Error::Wrapf(s.error(), "application: failed to subscribe to a topic {}: ", topic));
      }
      started.topics.push_back(topic);
    }
  }
  // The callback has already stopped the bus, so CancelStart must not stop it again.
  if (disconnected) started.mqtt = false;  // stopped already
  if (stop.stop_requested()) return CancelStart(started);
  if (auto s = task_manager_->Start(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to start the task manager: "));
  }
  log::Info("application: the application is started");
  if (notifier_) notifier_->Ready();
  // running_ is set only after every step, so Stop on a failed or cancelled start returns at once.
  running_ = true;
  return tosk::Ok();
}

// Undoes the started steps in turn: the subscriptions, the router, the services in their start
// order, and the bus. Each error is logged and cleanup continues. It always fails, with the first
// cleanup error if there was one, otherwise kErrStartCancelled, which Run treats as a clean end.
tosk::Status AppImpl::CancelStart(const Started& started) {
  log::Info("application: stop requested during the start, stopping what was started");
  if (notifier_) notifier_->Stopping();
  std::optional<Error> first;
  auto note = [&](const Error& wrapped) {
    log::Error("application: stopping after a cancelled start", {log::Err(wrapped)});
    if (!first) first = wrapped;
  };
  // Without a connection there is nothing to unsubscribe (clean session).
  for (const std::string& topic : started.topics) {
    // Once disconnected, the remaining unsubscribes are skipped, since they would fail.
    if (!mqtt_->IsConnected()) break;
    auto s = mqtt_->Unsubscribe(topic);
    if (!s) {
      note(Error::Wrapf(s.error(), "application: failed to unsubscribe to a topic {}: ", topic));
    }
  }
  if (started.router) {
    auto s = message_router_->Stop();
    if (!s) note(Error::Wrapf(s.error(), "application: failed to stop the message router: "));
  }
  for (std::size_t i = 0; i < started.services; ++i) {
    auto s = services_[i]->Stop();
    if (!s) note(Error::Wrapf(s.error(), "application: failed to stop a service: "));
  }
  if (started.mqtt) mqtt_->Stop();
  log::Info("application: the application is stopped");
  if (first) return Fail(*first);
  return Fail(kErrStartCancelled);
}

// Does nothing when not running. Any failure returns at once and leaves running_ true.
tosk::Status AppImpl::DoStop() {
  if (!running_) return tosk::Ok();
  log::Info("application: stopping the application");
  if (notifier_) notifier_->Stopping();
  if (lifecycle_) lifecycle_->SetAppState("TERMINATING");
  if (auto s = task_manager_->Stop(); !s) {
    return Fail(Error::Wrapf(s.error(), "application: failed to stop the task manager: "));
  }
  for (const std::string& topic : Topics()) {
    if (auto s = mqtt_->Unsubscribe(topic); !s) {
      // An unsubscribe failure is tolerated only while disconnected. While connected it ends the
      // stop.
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
  if (auto s = message_router_->Stop(); !s) {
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

// Runs the resetters in order and stops at the first failure.
tosk::Status AppImpl::DoReset() {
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

// Records the result and bumps generation_ so that every Wait started earlier sees a change and
// returns this result. The result itself is returned unchanged.
tosk::Status AppImpl::PassErr(tosk::Status result) {
  {
    tosk::MutexLock lk(wait_mu_);
    last_result_ = result;
    ++generation_;
  }
  wait_cv_.SignalAll();
  return result;
}

tosk::Status AppImpl::Start() { return Start(std::stop_token()); }

// life_mu_ is held for the whole start, so a Stop from another thread blocks until Start returns.
// The stop token is how a start in progress is cut short.
tosk::Status AppImpl::Start(std::stop_token stop) {
  tosk::MutexLock lk(life_mu_);
  return DoStart(std::move(stop));
}

tosk::Status AppImpl::Stop() {
  tosk::Status result;
  {
    tosk::MutexLock lk(life_mu_);
    bool was_running = running_;
    result = DoStop();
    if (!was_running) return result;  // nothing ended: nobody to wake
  }
  return PassErr(std::move(result));
}

// The reset goes ahead even if the stop fails. Its own result is what waiters receive.
tosk::Status AppImpl::Reset() {
  tosk::Status result;
  {
    tosk::MutexLock lk(life_mu_);
    if (auto s = DoStop(); !s) {
      log::Error(
          "application: failed to stop the application resetting, trying to reset the "
          "application regardless",
          {log::Err(s.error())});
    }
    result = DoReset();
  }
  return PassErr(std::move(result));
}

// The generation is read under life_mu_ while running, so the Stop or Reset that ends this run
// must bump it afterwards. Locks are taken in the order life_mu_ then wait_mu_. When not running,
// Wait returns Ok at once.
tosk::Status AppImpl::Wait() {
  std::uint64_t seen;
  {
    tosk::MutexLock lk(life_mu_);
    if (!running_) return tosk::Ok();
    tosk::MutexLock wl(wait_mu_);
    seen = generation_;
  }
  tosk::MutexLock wl(wait_mu_);
  wait_cv_.Wait(wait_mu_, [&]() VARDEL_REQUIRES(wait_mu_) { return generation_ != seen; });
  return last_result_;
}

void AppImpl::ResetInBackground() {
  // Only the first call starts a reset. The capture of self keeps this object alive while the
  // thread runs, which requires it to be owned by a shared_ptr.
  if (reset_started_.exchange(true)) return;
  auto self = shared_from_this();
  reset_thread_ = std::jthread([self] {
    pthread_setname_np(pthread_self(), "factory-reset");
    if (auto s = self->Reset(); !s) {
      log::Error("application: factory reset failed", {log::Err(s.error())});
    }
  });
}

// The StopSignals object lives for the whole run, so its token stays valid.
tosk::Status AppImpl::Run() {
  bootstrap::StopSignals signals;
  return Run(signals.Token());
}

tosk::Status AppImpl::Run(std::stop_token stop) {
  if (auto s = Start(stop); !s) {
    // A start cancelled by the token counts as success. A cleanup error from CancelStart does not.
    if (s.error().Is(kErrStartCancelled)) return tosk::Ok();
    return s;
  }
  // The request may come before Wait begins: then Stop runs here, at once,
  // and Wait, finding the application stopped, cannot give its result.
  std::optional<tosk::Status> stopped_on_request;
  tosk::Status result;
  {
    // Leaving the block destroys the callback, which waits for a callback running on another
    // thread, so stopped_on_request is fully written before it is read below.
    std::stop_callback on_stop(stop, [this, &stopped_on_request] { stopped_on_request = Stop(); });
    result = Wait();
  }
  // A failed Stop made on request takes precedence over the result of Wait.
  if (stopped_on_request && !*stopped_on_request) return *stopped_on_request;
  return result;
}

}  // namespace framework::root
