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

tosk::Result<std::shared_ptr<config::Service>> Factory::getConfigService() {
  if (!configService_) {
    auto configDir = framework::bootstrap::GetConfigurationDirectory();
    if (!configDir) return tosk::Fail(configDir.error());
    std::string workDir = framework::bootstrap::GetWorkingDirectory();
    configService_ = std::make_shared<config::Service>(*configDir, workDir);
  }
  return configService_;
}

tosk::Result<tosk::MqttTransport*> Factory::getMQTT() {
  if (!mqtt_) {
    auto configService = getConfigService();
    if (!configService) return tosk::Fail(configService.error());
    const config::Config& c = (*configService)->Model();
    auto t = tosk::NewMqttTransport(c.MQTTServerURI, c.MQTTClientIDPrefix, c.MQTTUsername,
                                    c.MQTTPassword, true, 1, 1, tosk::MqttTransportOptions{});
    if (!t) return tosk::Fail(t.error());
    mqtt_ = std::move(*t);
    mqtt_->SetDefaultSource(kClientName);
  }
  return mqtt_.get();
}

tosk::Result<std::shared_ptr<framework::prime::Client>> Factory::getPrimeClient() {
  if (!primeClient_) {
    auto mqtt = getMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    syncClient_ = tosk::NewSyncClient(**mqtt);
    primeClient_ = framework::prime::NewClient(framework::prime::WrapSyncClient(*syncClient_),
                                               kClientName, kPrimeClientTimeout);
  }
  return primeClient_;
}

std::shared_ptr<framework::event::Manager> Factory::getEventManager() {
  if (!eventManager_) eventManager_ = framework::event::NewManager();
  return eventManager_;
}

tosk::Result<std::shared_ptr<framework::prime::observer::Observer>> Factory::getPrimeObserver() {
  if (!primeObserver_) {
    auto client = getPrimeClient();
    if (!client) return tosk::Fail(client.error());
    auto configService = getConfigService();
    if (!configService) return tosk::Fail(configService.error());
    // With a refresh interval of zero or less every read of the copy would
    // fetch it again and announce the fetch, and the status store answers
    // each announcement with a read: requests to the database without end.
    // Such a setting counts as unset (its stored text stays as it is).
    std::chrono::nanoseconds interval = (*configService)->GetPrimeIntegrityCheckInterval();
    if (interval <= std::chrono::nanoseconds::zero()) {
      tosk::log::Warn("prime observer: refresh interval is not positive, using the default",
                      {tosk::log::F("interval", tosk::utils::FormatDuration(interval)),
                       tosk::log::F("default", tosk::utils::FormatDuration(
                                                   config::kPrimeIntegrityCheckIntervalFallback))});
      interval = config::kPrimeIntegrityCheckIntervalFallback;
    }
    auto observer = framework::prime::observer::New(
        *client, getEventManager(), interval, {std::string(framework::prime::kComponentDevice)});
    if (!observer) {
      return tosk::Fail(
          tosk::Error::Wrap(kErrPrimeObserverInit, observer.error().What(), observer.error()));
    }
    primeObserver_ = *observer;
  }
  return primeObserver_;
}

std::shared_ptr<const Extractor> Factory::getExtractor() {
  if (!extractor_) extractor_ = NewExtractor();
  return extractor_;
}

tosk::Result<std::shared_ptr<State>> Factory::getState() {
  if (!state_) {
    auto configService = getConfigService();
    if (!configService) return tosk::Fail(configService.error());
    auto state = NewState((*configService)->Model().WorkDir);
    if (!state) {
      return tosk::Fail(tosk::Error::Wrap(kErrStateLoad, state.error().What(), state.error()));
    }
    state_ = *state;
  }
  return state_;
}

tosk::Result<std::shared_ptr<Store>> Factory::getStore() {
  if (!store_) {
    auto observer = getPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto state = getState();
    if (!state) return tosk::Fail(state.error());
    store_ = NewStore(getExtractor(), *state, *observer, getEventManager());
  }
  return store_;
}

tosk::Result<std::shared_ptr<framework::root::Service>> Factory::getStoreListener() {
  if (!storeListener_) {
    auto store = getStore();
    if (!store) return tosk::Fail(store.error());
    storeListener_ = std::make_shared<ListenerService>(NewStoreListener(*store, getEventManager()));
  }
  return storeListener_;
}

tosk::Result<std::shared_ptr<Watcher>> Factory::getWatcher() {
  if (!watcher_) {
    auto mqtt = getMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    auto store = getStore();
    if (!store) return tosk::Fail(store.error());
    auto configService = getConfigService();
    if (!configService) return tosk::Fail(configService.error());
    WatcherConfig cfg;
    cfg.PollingInterval = (*configService)->GetAdapterPollingInterval();
    cfg.IntegrityCheckInterval = (*configService)->GetAdapterIntegrityCheckInterval();
    watcher_ = NewWatcher(PublishThrough(**mqtt), getEventManager(), *store, cfg);
  }
  return watcher_;
}

tosk::Result<std::shared_ptr<ghost::Detector>> Factory::getGhostDetector() {
  if (!ghostDetector_) {
    auto mqtt = getMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    auto observer = getPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto configService = getConfigService();
    if (!configService) return tosk::Fail(configService.error());
    ghostDetector_ =
        ghost::NewDetector(*configService, framework::router::NewMqttTransportAdapter(**mqtt),
                           getEventManager(), *observer);
  }
  return ghostDetector_;
}

tosk::Result<std::shared_ptr<ghost::DetectionScheduler>> Factory::getGhostDetectionScheduler() {
  if (!ghostDetectionScheduler_) {
    auto observer = getPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto detector = getGhostDetector();
    if (!detector) return tosk::Fail(detector.error());
    auto configService = getConfigService();
    if (!configService) return tosk::Fail(configService.error());
    ghostDetectionScheduler_ = ghost::NewDetectionScheduler(**configService, *observer, *detector);
  }
  return ghostDetectionScheduler_;
}

tosk::Result<std::vector<framework::router::Routing>> Factory::newRouting() {
  auto observer = getPrimeObserver();
  if (!observer) return tosk::Fail(observer.error());
  auto store = getStore();
  if (!store) return tosk::Fail(store.error());
  auto scheduler = getGhostDetectionScheduler();
  if (!scheduler) return tosk::Fail(scheduler.error());
  auto configService = getConfigService();
  if (!configService) return tosk::Fail(configService.error());
  return routing::New(**configService, *observer, *store, *scheduler);
}

tosk::Result<std::vector<framework::task::Task>> Factory::newTasks() {
  auto observer = getPrimeObserver();
  if (!observer) return tosk::Fail(observer.error());
  auto watcher = getWatcher();
  if (!watcher) return tosk::Fail(watcher.error());
  return tasks::New(*observer, *watcher);
}

tosk::Result<std::vector<std::shared_ptr<framework::root::Service>>> Factory::newServices() {
  auto listener = getStoreListener();
  if (!listener) return tosk::Fail(listener.error());
  auto scheduler = getGhostDetectionScheduler();
  if (!scheduler) return tosk::Fail(scheduler.error());
  return std::vector<std::shared_ptr<framework::root::Service>>{*listener, *scheduler};
}

}  // namespace vardel::cmd
