#include "src/cmd/factory.h"

#include <utility>

#include "framework/bootstrap/command_line.h"
#include "framework/bootstrap/working_directory.h"
#include "framework/router/transport.h"
#include "src/internal/ghost/routing.h"
#include "src/internal/routing/routing.h"
#include "src/internal/tasks/tasks.h"
#include "src/internal/vardel/listener.h"
#include "src/internal/vardel/routing.h"
#include "tosk/log.h"
#include "tosk/utils/duration.h"

namespace vardel::cmd {

namespace {

constexpr const char* kClientName = "vardel";
constexpr std::chrono::seconds kPrimeClientTimeout{5};

// An event listener as one of the application's services.
class ListenerService final : public framework::root::Service {
 public:
  explicit ListenerService(std::unique_ptr<framework::event::Listener> listener)
      : listener_(std::move(listener)) {}
  tosk::Status Start() override { return listener_->Start(); }
  tosk::Status Stop() override { return listener_->Stop(); }

 private:
  std::unique_ptr<framework::event::Listener> listener_;
};

}  // namespace

tosk::Result<std::shared_ptr<config::Service>> Factory::GetConfigService() {
  if (!config_service_) {
    auto configDir = framework::bootstrap::GetConfigurationDirectory();
    if (!configDir) return tosk::Fail(configDir.error());
    std::string workDir = framework::bootstrap::GetWorkingDirectory();
    config_service_ = std::make_shared<config::Service>(*configDir, workDir);
  }
  return config_service_;
}

tosk::Result<tosk::MqttTransport*> Factory::GetMQTT() {
  if (!mqtt_) {
    auto configService = GetConfigService();
    if (!configService) return tosk::Fail(configService.error());
    const config::Config& c = (*configService)->Model();
    auto t = tosk::NewMqttTransport(c.mqtt_server_uri, c.mqtt_client_id_prefix, c.mqtt_username,
                                    c.mqtt_password, true, 1, 1, tosk::MqttTransportOptions{});
    if (!t) return tosk::Fail(t.error());
    mqtt_ = std::move(*t);
    mqtt_->SetDefaultSource(kClientName);
  }
  return mqtt_.get();
}

tosk::Result<std::shared_ptr<framework::prime::Client>> Factory::GetPrimeClient() {
  if (!prime_client_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    sync_client_ = tosk::NewSyncClient(**mqtt);
    prime_client_ = framework::prime::NewClient(framework::prime::WrapSyncClient(*sync_client_),
                                                kClientName, kPrimeClientTimeout);
  }
  return prime_client_;
}

std::shared_ptr<framework::event::Manager> Factory::GetEventManager() {
  if (!event_manager_) event_manager_ = framework::event::NewManager();
  return event_manager_;
}

tosk::Result<std::shared_ptr<framework::prime::observer::Observer>> Factory::GetPrimeObserver() {
  if (!prime_observer_) {
    auto client = GetPrimeClient();
    if (!client) return tosk::Fail(client.error());
    auto configService = GetConfigService();
    if (!configService) return tosk::Fail(configService.error());
    // With a refresh interval of zero or less every read of the copy would
    // fetch it again and announce the fetch, and the status store answers
    // each announcement with a read: requests to the database without end.
    // Such a setting counts as unset (its stored text stays as it is).
    std::chrono::nanoseconds interval = (*configService)->GetPrimeIntegrityCheckInterval();
    if (interval <= std::chrono::nanoseconds::zero()) {
      tosk::log::Warn("prime observer: refresh interval is not positive, using the default",
                      {tosk::log::F("interval", tosk::FormatDuration(interval)),
                       tosk::log::F("default", tosk::FormatDuration(
                                                   config::kPrimeIntegrityCheckIntervalFallback))});
      interval = config::kPrimeIntegrityCheckIntervalFallback;
    }
    auto observer = framework::prime::observer::New(
        *client, GetEventManager(), interval, {std::string(framework::prime::kComponentDevice)});
    if (!observer) {
      return tosk::Fail(
          tosk::Error::Wrap(kErrPrimeObserverInit, observer.error().What(), observer.error()));
    }
    prime_observer_ = *observer;
  }
  return prime_observer_;
}

std::shared_ptr<const Extractor> Factory::GetExtractor() {
  if (!extractor_) extractor_ = NewExtractor();
  return extractor_;
}

tosk::Result<std::shared_ptr<State>> Factory::GetState() {
  if (!state_) {
    auto configService = GetConfigService();
    if (!configService) return tosk::Fail(configService.error());
    auto state = NewState((*configService)->Model().work_dir);
    if (!state) {
      return tosk::Fail(tosk::Error::Wrap(kErrStateLoad, state.error().What(), state.error()));
    }
    state_ = *state;
  }
  return state_;
}

tosk::Result<std::shared_ptr<Store>> Factory::GetStore() {
  if (!store_) {
    auto observer = GetPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto state = GetState();
    if (!state) return tosk::Fail(state.error());
    store_ = NewStore(GetExtractor(), *state, *observer, GetEventManager());
  }
  return store_;
}

tosk::Result<std::shared_ptr<framework::root::Service>> Factory::GetStoreListener() {
  if (!store_listener_) {
    auto store = GetStore();
    if (!store) return tosk::Fail(store.error());
    store_listener_ =
        std::make_shared<ListenerService>(NewStoreListener(*store, GetEventManager()));
  }
  return store_listener_;
}

tosk::Result<std::shared_ptr<Watcher>> Factory::GetWatcher() {
  if (!watcher_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    auto store = GetStore();
    if (!store) return tosk::Fail(store.error());
    auto configService = GetConfigService();
    if (!configService) return tosk::Fail(configService.error());
    WatcherConfig cfg;
    cfg.polling_interval = (*configService)->GetAdapterPollingInterval();
    cfg.integrity_check_interval = (*configService)->GetAdapterIntegrityCheckInterval();
    watcher_ = NewWatcher(PublishThrough(**mqtt), GetEventManager(), *store, cfg);
  }
  return watcher_;
}

tosk::Result<std::shared_ptr<ghost::Detector>> Factory::GetGhostDetector() {
  if (!ghost_detector_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    auto observer = GetPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto configService = GetConfigService();
    if (!configService) return tosk::Fail(configService.error());
    ghost_detector_ =
        ghost::NewDetector(*configService, framework::router::NewMqttTransportAdapter(**mqtt),
                           GetEventManager(), *observer);
  }
  return ghost_detector_;
}

tosk::Result<std::shared_ptr<ghost::DetectionScheduler>> Factory::GetGhostDetectionScheduler() {
  if (!ghost_detection_scheduler_) {
    auto observer = GetPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto detector = GetGhostDetector();
    if (!detector) return tosk::Fail(detector.error());
    auto configService = GetConfigService();
    if (!configService) return tosk::Fail(configService.error());
    ghost_detection_scheduler_ =
        ghost::NewDetectionScheduler(**configService, *observer, *detector);
  }
  return ghost_detection_scheduler_;
}

tosk::Result<std::vector<framework::router::Routing>> Factory::NewRouting() {
  auto observer = GetPrimeObserver();
  if (!observer) return tosk::Fail(observer.error());
  auto store = GetStore();
  if (!store) return tosk::Fail(store.error());
  auto scheduler = GetGhostDetectionScheduler();
  if (!scheduler) return tosk::Fail(scheduler.error());
  auto configService = GetConfigService();
  if (!configService) return tosk::Fail(configService.error());
  return routing::New(**configService, *observer, *store, *scheduler);
}

tosk::Result<std::vector<framework::task::Task>> Factory::NewTasks() {
  auto observer = GetPrimeObserver();
  if (!observer) return tosk::Fail(observer.error());
  auto watcher = GetWatcher();
  if (!watcher) return tosk::Fail(watcher.error());
  return tasks::New(*observer, *watcher);
}

tosk::Result<std::vector<std::shared_ptr<framework::root::Service>>> Factory::NewServices() {
  auto listener = GetStoreListener();
  if (!listener) return tosk::Fail(listener.error());
  auto scheduler = GetGhostDetectionScheduler();
  if (!scheduler) return tosk::Fail(scheduler.error());
  return std::vector<std::shared_ptr<framework::root::Service>>{*listener, *scheduler};
}

}  // namespace vardel::cmd
