/*
 * Builds the service's parts lazily: each getter creates its object on first call, caches it in a
 * member and returns that same instance afterwards, so every part that needs, say, the store or
 * the MQTT transport shares one. A getter that depends on others calls their getters first and
 * returns their failure unchanged; the observer and the state wrap theirs with their own error
 * kinds. A member is set only after its object is built, so a failed getter leaves nothing cached
 * and the next call tries again. NewRoutes, NewTasks and NewServices are the entry points that
 * assemble the final lists from the cached parts.
 */
#include "src/cmd/factory.h"

#include <cstdlib>
#include <utility>

#include "framework/bootstrap/working_directory.h"
#include "src/internal/ghost/routing.h"
#include "src/internal/health/routing.h"
#include "src/internal/routing/routing.h"
#include "src/internal/tasks/tasks.h"
#include "src/internal/vardel/listener.h"
#include "src/internal/vardel/routing.h"
#include "tosk/log.h"
#include "tosk/utils/duration.h"

namespace vardel::cmd {

namespace {

// Used both as the MQTT transport's default source and as the prime client's name.
constexpr const char* kClientName = "vardel";
// Shortens the history's save period (a duration such as "200ms") where a
// test needs saves without waiting minutes: the soak's power cuts.
constexpr const char* kHistorySavePeriodVariable = "VARDEL_HISTORY_SAVE_PERIOD";

// Reads the variable on each call. A duration such as "200ms" gives 200 milliseconds; an unset
// variable gives health::kSavePeriod quietly, while text that does not parse, or parses to zero or
// less such as "0s" or "-1s", also gives health::kSavePeriod but logs a warning.
std::chrono::nanoseconds HistorySavePeriod() {
  const char* text = std::getenv(kHistorySavePeriodVariable);
  if (text == nullptr) return health::kSavePeriod;
  auto period = tosk::ParseDuration(text);
  if (!period || *period <= std::chrono::nanoseconds::zero()) {
    tosk::log::Warn("health: unreadable save period, saving once a minute",
                    {tosk::log::F("variable", kHistorySavePeriodVariable)});
    return health::kSavePeriod;
  }
  return *period;
}
// Passed to the prime client at creation as its request timeout.
constexpr std::chrono::seconds kPrimeClientTimeout{5};

// An event listener as one of the application's services.
class ListenerService final : public framework::root::Service {
 public:
  // Takes ownership of the listener; the service only forwards Start and Stop to it and returns
  // their status.
  explicit ListenerService(std::unique_ptr<framework::event::Listener> listener)
      : listener_(std::move(listener)) {}
  tosk::Status Start() override { return listener_->Start(); }
  tosk::Status Stop() override { return listener_->Stop(); }

 private:
  std::unique_ptr<framework::event::Listener> listener_;
};

}  // namespace

Factory::Factory(std::string configuration_directory)
    : configuration_directory_(std::move(configuration_directory)) {}

// The working directory is read once, at the first call, and handed to the config service along
// with the configuration directory.
std::shared_ptr<config::Service> Factory::GetConfigService() {
  if (!config_service_) {
    std::string work_dir = framework::bootstrap::GetWorkingDirectory();
    config_service_ = std::make_shared<config::Service>(configuration_directory_, work_dir);
  }
  return config_service_;
}

// The returned pointer is owned by mqtt_, so it stays usable only as long as this factory does.
tosk::Result<tosk::MqttTransport*> Factory::GetMQTT() {
  if (!mqtt_) {
    auto config_service = GetConfigService();
    const config::Config& c = config_service->Model();
    auto t = tosk::NewMqttTransport(c.mqtt_server_uri, c.mqtt_client_id_prefix, c.mqtt_username,
                                    c.mqtt_password, {.default_source = kClientName});
    if (!t) return tosk::Fail(t.error());
    mqtt_ = std::move(*t);
  }
  return mqtt_.get();
}

tosk::Result<std::shared_ptr<framework::prime::Client>> Factory::GetPrimeClient() {
  if (!prime_client_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    // The sync client is built on the transport and kept in a member so it outlives this call; the
    // prime client is created from it by reference.
    sync_client_ = tosk::NewSyncClient(**mqtt);
    prime_client_ = framework::prime::NewClient(*sync_client_, kClientName, kPrimeClientTimeout);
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
    auto config_service = GetConfigService();
    // Always positive (src/internal/config/settings.h): with zero or less
    // every read of the copy would fetch it again, without end.
    auto observer = framework::prime::observer::New(
        *client, GetEventManager(), config_service->Current().prime_refresh_interval,
        {std::string(framework::prime::kComponentDevice)});
    // Wrapping keeps the cause's text and the cause itself under kErrPrimeObserverInit.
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
    auto config_service = GetConfigService();
    // State is loaded from the configured work directory; a failed load is wrapped under
    // kErrStateLoad and nothing is cached.
    auto state = NewState(config_service->Model().work_dir);
    if (!state) {
      return tosk::Fail(tosk::Error::Wrap(kErrStateLoad, state.error().What(), state.error()));
    }
    state_ = *state;
  }
  return state_;
}

tosk::Result<std::shared_ptr<Store>> Factory::GetStore() {
  if (!store_) {
    // The observer is built before the state is loaded, so a failing observer stops here without
    // touching the state on disk.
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
    auto watcher = GetWatcher();
    if (!watcher) return tosk::Fail(watcher.error());
    auto book = GetHealthBook();
    if (!book) return tosk::Fail(book.error());
    // The health book learns of things that left the list; then the adapters
    // new to it are asked for their reports.
    AfterRefresh after_refresh = [store = *store, book = *book, watcher = *watcher] {
      book->OnDeviceList(store->Things());
      if (auto s = watcher->AskNewAdapters(); !s) {
        tosk::log::Error("watcher: failed to ask new adapters", {tosk::log::Err(s.error())});
      }
    };
    store_listener_ = std::make_shared<ListenerService>(
        NewStoreListener(*store, GetEventManager(), std::move(after_refresh)));
  }
  return store_listener_;
}

tosk::Result<std::shared_ptr<Watcher>> Factory::GetWatcher() {
  if (!watcher_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    auto store = GetStore();
    if (!store) return tosk::Fail(store.error());
    auto config_service = GetConfigService();
    // The settings are copied once here, so the watcher's polling and integrity intervals are
    // those current at its creation.
    const config::Settings settings = config_service->Current();
    WatcherConfig cfg;
    cfg.polling_interval = settings.watcher_polling_interval;
    cfg.integrity_check_interval = settings.watcher_integrity_check_interval;
    watcher_ = NewWatcher(**mqtt, GetEventManager(), *store, cfg);
  }
  return watcher_;
}

tosk::Result<std::shared_ptr<health::ChangeFeed>> Factory::GetChangeFeed() {
  if (!change_feed_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    // The change feed is built on the shared transport; it is also one of the services started by
    // NewServices.
    change_feed_ = std::make_shared<health::ChangeFeed>(**mqtt);
  }
  return change_feed_;
}

tosk::Result<std::shared_ptr<health::Book>> Factory::GetHealthBook() {
  if (!health_book_) {
    auto feed = GetChangeFeed();
    if (!feed) return tosk::Fail(feed.error());
    auto config_service = GetConfigService();
    auto book =
        std::make_shared<health::Book>(config_service->Model().work_dir, *feed, tosk::RealClock());
    // A history that fails to load is logged, and the book is still cached and returned without
    // it.
    if (auto s = book->Load(); !s) {
      tosk::log::Error("health: failed to load the history, starting without it",
                       {tosk::log::Err(s.error())});
    }
    health_book_ = std::move(book);
  }
  return health_book_;
}

tosk::Result<std::shared_ptr<ghost::Detector>> Factory::GetGhostDetector() {
  if (!ghost_detector_) {
    auto mqtt = GetMQTT();
    if (!mqtt) return tosk::Fail(mqtt.error());
    auto observer = GetPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto config_service = GetConfigService();
    // The detector receives the config service itself, not a settings copy, along with the
    // transport, event manager and observer.
    ghost_detector_ = ghost::NewDetector(config_service, **mqtt, GetEventManager(), *observer);
  }
  return ghost_detector_;
}

tosk::Result<std::shared_ptr<ghost::DetectionScheduler>> Factory::GetGhostDetectionScheduler() {
  if (!ghost_detection_scheduler_) {
    auto observer = GetPrimeObserver();
    if (!observer) return tosk::Fail(observer.error());
    auto detector = GetGhostDetector();
    if (!detector) return tosk::Fail(detector.error());
    auto config_service = GetConfigService();
    // The scheduler gets a copy of the settings current at its creation.
    ghost_detection_scheduler_ =
        ghost::NewDetectionScheduler(config_service->Current(), *observer, *detector);
  }
  return ghost_detection_scheduler_;
}

tosk::Result<std::vector<framework::router::Route>> Factory::NewRoutes() {
  auto observer = GetPrimeObserver();
  if (!observer) return tosk::Fail(observer.error());
  auto store = GetStore();
  if (!store) return tosk::Fail(store.error());
  auto scheduler = GetGhostDetectionScheduler();
  if (!scheduler) return tosk::Fail(scheduler.error());
  auto book = GetHealthBook();
  if (!book) return tosk::Fail(book.error());
  auto config_service = GetConfigService();
  // Every dependency is resolved first, so a failure in any of them is returned before routing is
  // built.
  return routing::New(*config_service, *observer, *store, *scheduler, *book);
}

tosk::Result<std::vector<framework::task::Task>> Factory::NewTasks() {
  auto observer = GetPrimeObserver();
  if (!observer) return tosk::Fail(observer.error());
  auto watcher = GetWatcher();
  if (!watcher) return tosk::Fail(watcher.error());
  auto book = GetHealthBook();
  if (!book) return tosk::Fail(book.error());
  // The save-history task uses HistorySavePeriod, read at this call, and is appended after the
  // tasks from tasks::New.
  return framework::task::Combine(
      tasks::New(*observer, *watcher),
      std::vector<framework::task::Task>{health::TaskSaveHistory(*book, HistorySavePeriod())});
}

tosk::Result<std::vector<std::shared_ptr<framework::root::Service>>> Factory::NewServices() {
  auto listener = GetStoreListener();
  if (!listener) return tosk::Fail(listener.error());
  auto scheduler = GetGhostDetectionScheduler();
  if (!scheduler) return tosk::Fail(scheduler.error());
  auto feed = GetChangeFeed();
  if (!feed) return tosk::Fail(feed.error());
  auto book = GetHealthBook();
  if (!book) return tosk::Fail(book.error());
  // The book service is made anew by each call to NewServices, unlike the other three services,
  // which come from cached members.
  return std::vector<std::shared_ptr<framework::root::Service>>{*listener, *scheduler, *feed,
                                                                health::NewBookService(*book)};
}

}  // namespace vardel::cmd
