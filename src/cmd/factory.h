// The component registry of the process: one slot per component, filled by
// its getter on first use and shared by every later caller. Used on the
// start-up thread only; components live until the process ends.
//
// Getters never end the process: a component that cannot be made is an
// error, passed on by every getter that needs it, and the entry point
// decides what to do with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/event/manager.h"
#include "framework/prime/client.h"
#include "framework/prime/observer/observer.h"
#include "framework/root/app.h"
#include "framework/router/route.h"
#include "framework/task/task.h"
#include "src/internal/config/service.h"
#include "src/internal/ghost/detector.h"
#include "src/internal/ghost/scheduler.h"
#include "src/internal/health/book.h"
#include "src/internal/health/change_feed.h"
#include "src/internal/vardel/extractor.h"
#include "src/internal/vardel/state.h"
#include "src/internal/vardel/store.h"
#include "src/internal/vardel/watcher.h"
#include "tosk/mqtt_transport.h"
#include "tosk/sync_client.h"

namespace vardel::cmd {

// Kinds of the errors of getters whose failure the entry point reports with
// a fatal line of its own: the kind's text is that line's message, and the
// error's text is the cause's, unchanged.
inline constexpr tosk::ErrorKind kErrPrimeObserverInit{"failed to initialize prime observer"};
inline constexpr tosk::ErrorKind kErrStateLoad{"failed to load monitor state"};

class Factory {
 public:
  // A factory over `configuration_directory` (the command line's, which
  // holds the configuration's defaults).
  explicit Factory(std::string configuration_directory = "./");

  // The configuration service over the configuration directory and the
  // working directory, made on the first call. Not loaded here.
  std::shared_ptr<config::Service> GetConfigService();
  // The transport from the loaded settings: clean session, QoS 1 both ways,
  // default source "vardel". Created only; the application connects it.
  tosk::Result<tosk::MqttTransport*> GetMQTT();
  // The home-database client: requests through a request client on the
  // transport, client name "vardel", 5-second time-out.
  tosk::Result<std::shared_ptr<framework::prime::Client>> GetPrimeClient();
  std::shared_ptr<framework::event::Manager> GetEventManager();
  // The mirror of the "device" component, refreshed after the settings'
  // prime_refresh_interval (read when it is made). Error of kind kErrPrimeObserverInit when
  // it cannot be made.
  tosk::Result<std::shared_ptr<framework::prime::observer::Observer>> GetPrimeObserver();
  std::shared_ptr<const Extractor> GetExtractor();
  // monitor.json in the working directory, loaded. Error of kind
  // kErrStateLoad when it cannot be loaded.
  tosk::Result<std::shared_ptr<State>> GetState();
  tosk::Result<std::shared_ptr<Store>> GetStore();
  // The store listener; after each successful refresh it runs the
  // watcher's AskNewAdapters, whose failure it logs at error level as
  // "watcher: failed to ask new adapters" with the field "error".
  tosk::Result<std::shared_ptr<framework::root::Service>> GetStoreListener();
  tosk::Result<std::shared_ptr<Watcher>> GetWatcher();
  // The change events' publisher on the transport.
  tosk::Result<std::shared_ptr<health::ChangeFeed>> GetChangeFeed();
  // The health history, history.json.gz in the working directory, loaded (a
  // file that cannot be read is logged at error level as "health: failed to
  // load the history, starting without it" and the book starts empty).
  tosk::Result<std::shared_ptr<health::Book>> GetHealthBook();
  tosk::Result<std::shared_ptr<ghost::Detector>> GetGhostDetector();
  tosk::Result<std::shared_ptr<ghost::DetectionScheduler>> GetGhostDetectionScheduler();

  // Fresh lists, made once by Build. The tasks save the health history
  // once a minute when it changed, or at the period the environment
  // variable VARDEL_HISTORY_SAVE_PERIOD gives ("200ms"; for tests; an
  // unreadable one is logged at warning level as "health: unreadable save
  // period, saving once a minute").
  tosk::Result<std::vector<framework::router::Route>> NewRoutes();
  tosk::Result<std::vector<framework::task::Task>> NewTasks();
  tosk::Result<std::vector<std::shared_ptr<framework::root::Service>>> NewServices();

 private:
  const std::string configuration_directory_;
  std::shared_ptr<config::Service> config_service_;
  std::unique_ptr<tosk::MqttTransport> mqtt_;
  std::unique_ptr<tosk::SyncClient> sync_client_;
  std::shared_ptr<framework::prime::Client> prime_client_;
  std::shared_ptr<framework::event::Manager> event_manager_;
  std::shared_ptr<framework::prime::observer::Observer> prime_observer_;
  std::shared_ptr<const Extractor> extractor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<framework::root::Service> store_listener_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<health::ChangeFeed> change_feed_;
  std::shared_ptr<health::Book> health_book_;
  std::shared_ptr<ghost::Detector> ghost_detector_;
  std::shared_ptr<ghost::DetectionScheduler> ghost_detection_scheduler_;
};

}  // namespace vardel::cmd
